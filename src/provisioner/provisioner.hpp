#pragma once

// The provisioning engine: plain synchronous code, no HTTP.
namespace tovi::provisioner {}
