#pragma once
// Allegro for the toolkit's own sources and its users' drawing code. The
// names of Allegro's built-in dialog manager (D_* flags, MSG_* messages) are
// taken back, since the toolkit's flags and messages have the same names.
#include <allegro.h>

#undef D_CLOSE
#undef D_DIRTY
#undef D_DISABLED
#undef D_DONTWANTMOUSE
#undef D_EXIT
#undef D_GOTFOCUS
#undef D_GOTMOUSE
#undef D_HIDDEN
#undef D_INTERNAL
#undef D_O
#undef D_REDRAW
#undef D_REDRAWME
#undef D_SELECTED
#undef D_USED
#undef D_USER
#undef D_WANTFOCUS
#undef MSG_CHAR
#undef MSG_CLICK
#undef MSG_DCLICK
#undef MSG_DRAW
#undef MSG_END
#undef MSG_GOTFOCUS
#undef MSG_GOTMOUSE
#undef MSG_IDLE
#undef MSG_KEY
#undef MSG_LOSTFOCUS
#undef MSG_LOSTMOUSE
#undef MSG_LPRESS
#undef MSG_LRELEASE
#undef MSG_MPRESS
#undef MSG_MRELEASE
#undef MSG_RADIO
#undef MSG_RPRESS
#undef MSG_RRELEASE
#undef MSG_START
#undef MSG_UCHAR
#undef MSG_USER
#undef MSG_WANTFOCUS
#undef MSG_WANTMOUSE
#undef MSG_WHEEL
#undef MSG_XCHAR
