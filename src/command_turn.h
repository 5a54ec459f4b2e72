// The end of a turn of the network loop: the motion frames of the commands
// that came in it go to the control port once the broker socket has nothing
// more to read, TLS records that the library has decrypted but not yet
// parsed counted. A backlog that a link delivers at once after a dropout
// thus leaves only each channel's newest command (control_port.h), while a
// single command goes out in the turn it came in, as before.
//
// Threads: main thread only, called by the network loop after each turn.
// Owns the time since when frames are held; takes gcommand_mutex for the
// flush and prints its reports after releasing it.
#pragma once

struct mosquitto;

// After one call of the library's loop, which returned `loop_result`.
void command_turn_end(mosquitto* client, int loop_result);
