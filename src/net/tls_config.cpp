// SPDX-License-Identifier: Apache-2.0
#include "net/tls_config.h"
