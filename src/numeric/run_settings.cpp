// numeric/run_settings.cpp: the process-wide settings of the run (run_settings.h).
#include "numeric/run_settings.h"

RunSettings runSettings;

void apply_refine(RunSettings& settings) {
    settings.spanWhereNonzero = true;
    settings.cubic = true;
    // A charge or a forward rule given on the command line, before or after, is the user's.
    if (!(settings.gcvLinearDf >= 0.0)) {
        settings.gcvLinearDf = 1.5;
    }
    if (!(settings.forwardNoise >= 0.0) && !settings.forwardGainGiven) {
        settings.forwardNoise = 4.0;
        settings.forwardNoiseFromRefine = true;
    }
    if (!settings.interactionGainGiven) {
        settings.interactionGain = 2.0;
    }
    if (!settings.collinearShareGiven) {
        settings.collinearShare = kConditioningShare;
    }
}
