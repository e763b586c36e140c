#include "main/origin_gate.h"
