// driver/predict.h: knotwise predict MODEL.json DATA-FILE: the mean of the model file's
// final model on every record of a data file.
#ifndef DRIVER_PREDICT_H_
#define DRIVER_PREDICT_H_

// Runs the command: argv[first..argc - 1] are its options and its two arguments (options.h,
// kPredictOptions). Reads the model file (read_model_file, model_file.h) and then the data
// file with the data reader's rules and messages (read_data_records, data/input.h), records of
// the model's column count or of --columns fields (the model's covariates + 2 with the
// response, + 1 without it). Writes one line per record, in file order: the identifier, the
// time (the last covariate), the predicted mean and, when the records hold the response, the
// residual (response minus mean); with --csv the same comma-separated after a header line.
// With --subjects, a record whose identifier is a subject's of the fit gets that subject's
// predicted random parts (model.random_effects) added to its mean, z(t)^T b with z(t) = 1,
// sqrt(t), t for const1, const2, const3, and a last column level, "subject" for these and
// "population" for a record of a new identifier; a model file without random parts, an
// identifier that names several subjects of the fit and a negative time under const2 are
// refused.
// The mean is the sum, term by term in the model's order, of each coefficient times the
// term's value formed as the fit forms it (previous_basis, forward/term_store.h). The text
// goes to standard output, or to the -o file through the report writer (io/report_files.h),
// whole or not at all, once every record is read. Bad input stops with a message on the
// error stream (exit status -1) and writes nothing. Sets the
// observation layout of data/input.h to one observation per record and releases it.
// Returns 0.
int run_predict(int argc, char** argv, int first);

#endif  // DRIVER_PREDICT_H_
