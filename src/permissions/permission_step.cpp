#include "permissions/permission_step.h"
