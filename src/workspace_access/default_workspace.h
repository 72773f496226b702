// The local workspace "default" as workspace access names it. Every database
// file holds it and the active workspace falls back to it, so the database
// core declares it.
#pragma once

#include "db/default_workspace.h"

namespace tovemar::workspace_access {

using db::ensure_default_workspace;
using db::kDefaultWorkspaceId;

}  // namespace tovemar::workspace_access
