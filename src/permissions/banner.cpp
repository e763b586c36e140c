#include "permissions/banner.h"
