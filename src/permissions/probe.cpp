#include "permissions/probe.h"
