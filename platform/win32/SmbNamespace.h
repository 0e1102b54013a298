#pragma once
// The network namespace of this machine's SMB network (libsmbclient), or
// null when this build has no SMB client.
#include <memory>

#include "platform/win32/NetNamespace.h"

std::shared_ptr<INetNamespace> CreateSmbNetNamespace();
