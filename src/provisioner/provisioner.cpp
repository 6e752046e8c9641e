#include "provisioner/provisioner.hpp"
