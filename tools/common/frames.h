// The NVR's frames in wire form: the inverse of nvr::DecodeDiagMessage and
// nvr::DecodeSwvMessage, for tools that stand in for the recorder.
//
//   nvr::DiagMessage m;
//   if (auto err = tools::SetDiagFlag(m, "DIAG_DVR_IBatteryLow", true)) ...
//   auto frame = tools::EncodeDiagMessage(m);  // 32 bytes, big-endian fields
//
// Flags are named as kestrel names their properties, with or without the
// leading "ETH_CCTV_": IGenSystemMod_Normal, FTempSensorDVR_TooHot,
// DIAG_DVR_FIpWatch, DIAG_CAM_ABv5_Cam1Com_Fault, ... Version fields are
// named as in the SWV record: DVRSysSwV, DVRSysCfgV, DVRIHwV,
// CamFrontalSwV_mBvk1, Cam1SwV_ABv5, ... Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "service/nvr/diag.h"
#include "service/nvr/swv.h"

namespace kestrel::tools {

using DiagFrame = std::array<std::uint8_t, nvr::kDiagMessageSize>;
using SwvFrame = std::array<std::uint8_t, nvr::kSwvFrameSize>;

// The 32-byte DIAG frame of `m`.
DiagFrame EncodeDiagMessage(const nvr::DiagMessage& m);

// The 256-byte SWV frame of `m`; the bytes after the 162-byte record are 0.
SwvFrame EncodeSwvMessage(const nvr::NvrSwvMessage& m);

// The names of the 140 DIAG flags, in the order of kestrel's document.
const std::vector<std::string>& DiagFlagNames();

// Sets (or clears) the named flag's bit; an error naming the flag when there
// is no such flag.
kestrel::Error SetDiagFlag(nvr::DiagMessage& m, std::string_view name, bool on);

// The seven system modes (IGenSystemMod_<mode>): Normal, Alarm, Startup,
// Download, Faulty, Test, Maintenance. Sets exactly `mode`, clearing the
// others; an error when there is no such mode.
kestrel::Error SetSystemMode(nvr::DiagMessage& m, std::string_view mode);

// The names of the 41 version fields, in wire order: the three recorder
// fields, then the 38 cameras.
const std::vector<std::string>& SwvFieldNames();

// Sets the named version field from its text: "V.X.Y.Z" (each 0 to 255), or
// "X.Y" for DVRIHwV. An error for an unknown field or a malformed text.
kestrel::Error SetSwvVersion(nvr::NvrSwvMessage& m, std::string_view name, std::string_view text);

}  // namespace kestrel::tools
