#include "main/cli.h"
