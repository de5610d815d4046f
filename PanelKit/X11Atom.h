#pragma once

#include <xcb/xcb.h>

#include <initializer_list>

// The atom named `name` on `c`. Atoms never change while the connection
// lives, so each is asked for once (each ask is a round trip to the X
// server); XCB_ATOM_NONE when the server gives no answer.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name);
// Asks for all of `names` at once (one round trip), for internAtom to answer
// from then on without asking.
void internAtoms(xcb_connection_t* c, std::initializer_list<const char*> names);
