#pragma once
// Partition creation, format and conversion actions, the hidden backup
// partition and the recovery-environment install.
// Rows of CreateActionHandlers (ActionSupport.h).
