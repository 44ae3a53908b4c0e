// Below the parser: must build.
#include "records/records.h"
