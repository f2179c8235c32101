// The labels of a job's choices.
#include "escl/device.h"

const char* const output_dataformat[] = {"PDF", "JPEG/Exif", ""};
const char* const dotsperinches[] = {"100", "200", "300", "600", ""};
const char* const colour_modes[] = {"Colour", "Grey", "Black and White", ""};
const char* const input_sources[] = {"Flatbed", "Feeder", "Feeder, both sides", ""};
const char* const page_modes[] = {"One file per page", "One PDF document", ""};
