// numeric/run_settings.cpp: the process-wide settings of the run (run_settings.h).
#include "numeric/run_settings.h"

RunSettings runSettings;

void apply_refine(RunSettings& settings) {
    settings.spanWhereNonzero = true;
    settings.gcvLinearDf = 1.5;
    settings.cubic = true;
}
