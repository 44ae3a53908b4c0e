// Above the parser: must not build.
#include "ui/local_api.h"
