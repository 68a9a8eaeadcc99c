// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing_certificate.h"
