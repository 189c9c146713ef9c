// The BLE half of the remote runtime: the provisioning session, whose cloud
// configurer is the cloud link supervisor's, carried by the BlueZ service.
#pragma once

#include "dashboard/remote_runtime.h"

namespace dashboard {

// Starts BLE provisioning for startRemoteRuntime. Every failure is one
// warning line ("BLE 配网未启动") and the controller runs on without it.
bleStarter ProvisioningBLEStarter();

}  // namespace dashboard
