#include "permissions/permission_report.h"
