#pragma once
// Computer, disk and handle actions: listing the disks, addressing model
// objects by handle and id, direct sector access and the disk-level
// operations of the model. Rows of DiskActionHandlers (ActionSupport.h).
