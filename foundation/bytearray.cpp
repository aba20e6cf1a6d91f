#include "foundation/bytearray.h"
