#pragma once
// The widget toolkit of the recovery program, on Allegro 4.4: include this
// one header for all of it.
#include "platform/masking/Core.h"
#include "platform/masking/Input.h"
#include "platform/masking/Widget.h"
#include "platform/masking/Widgets.h"
