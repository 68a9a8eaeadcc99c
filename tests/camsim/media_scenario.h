// SPDX-License-Identifier: Apache-2.0
// The media set-up the simulator's own tests and the media client's tests against it both start from.
#pragma once

#include "camsim/scenario.h"

namespace camsimtest {

// Profiles "main" and "sub", and three encoders: a signed H264 ("Main", GOP 30) with rate control
// and multicast, an unsigned H265 that can sign and carries only an extra namespace declaration,
// and a JPEG that cannot sign. URIs are left to the test.
inline void addMainAndSubStreams(camsim::Media& m) {
    m.profiles = {{"main", "Main stream"}, {"sub", "Sub stream"}};
    camsim::VideoEncoderConfig h264;
    h264.token = "enc_h264";
    h264.name = "Main";
    h264.govLength = "30";
    h264.signedStream = true;
    h264.signingSupported = true;
    h264.rateControl = camsim::VideoRateControl{true, "25.5", "4096", "2048", {}};
    h264.multicast = camsim::MulticastSettings{};
    camsim::VideoEncoderConfig h265;
    h265.token = "enc_h265";
    h265.encoding = "H265";
    h265.signedStream = false;
    h265.signingSupported = true;
    h265.extras.attributes = R"(xmlns:v="urn:example:vendor")";
    camsim::VideoEncoderConfig jpeg;
    jpeg.token = "enc_jpeg";
    jpeg.encoding = "JPEG";
    m.videoEncoders = {h264, h265, jpeg};
}

}  // namespace camsimtest
