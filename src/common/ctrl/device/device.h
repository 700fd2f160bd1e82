// This device at the control service: registration, renewal, the stored
// device record, the account's device list and device sign-out.
//
// Only GetDevice writes to the local store. Cookies and passwords in these
// requests are never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/ctrl/path/device.h"

namespace qv::ctrl {

// The description registration sends: a fresh random UUID (version 4, 36
// lower-case characters), a fixed Timestamp and the Seed drawn from it (the
// same on every call), "windows" and the stored device name (an empty stored
// name is sent empty). "cannot find devName" when no name is stored.
Result<path::DevInfo> GetDeviceInfo();

// Registers this device anew ("/director/device/auth", no cookie headers);
// stores nothing. The reply's code is not examined: the device the reply
// holds (none when its data lacks "device"); a reply without data gives
// "I_ERR_REP_FAILED"; request and decoding errors come unchanged.
Result<std::optional<path::RegDevice>> DeviceAuth();

// Renews the stored device's registration ("/director/device/reauth", the
// stored record whole), or registers anew when none can be read; stores
// nothing: callers replace the stored record when a device comes back.
// Decoded as DeviceAuth.
Result<std::optional<path::RegDevice>> DeviceReAuth();

// The stored device record; when none is stored, registers and stores the
// result. A registration that returns no device stores nothing and gives
// none, so the next call registers again. Concurrent calls register once:
// the check, the registration and the store run under one lock.
Result<std::optional<path::RegDevice>> GetDevice();

// Replaces the stored device record with a renewed one (the old record is
// deleted, then the new one stored) under GetDevice's lock, so a concurrent
// GetDevice never finds the gap and registers a second device.
void ReplaceStoredDevice(const path::RegDevice& device);

// The signed-in account's devices ("/director/device/list", cookie headers,
// standard decoding), this device's row first, the others in the reply's
// order. This device is GetDevice's (which may register); none gives
// "I_ERR_INVAILD_DEV_COOKIE". A current row without a name shows Hostname().
// Null entries of the reply are no devices and are left out.
Result<path::DeviceInfoList> DeviceList();

// Signs the device with this control cookie out ("/director/device/logout",
// with this device's cookie headers). No error means success: a failed
// request gives "I_ERR_REQ_FAILED", an undecodable reply "I_ERR_REP_FAILED",
// a code other than 0 a ServerRespError.
Error DeviceLogout(std::string_view name, std::string_view cookie);

// Signs every device of an account out ("/director/device/logoutbyusername",
// no cookie headers); errors as DeviceLogout.
Error DeviceLogoutByUserName(std::string_view username, std::string_view password);

}  // namespace qv::ctrl
