// SPDX-License-Identifier: Apache-2.0
#include "workflow/enrollment.h"
