#include "main/wire_protocol.h"
