// A kiv_midi player owned by a unique_ptr, for the tests of kiv_midi.
#ifndef KIV_TESTS_PLAYER_PTR_H
#define KIV_TESTS_PLAYER_PTR_H

#include "kiv/kiv_midi.h"

#include <memory>

namespace kivtest {

struct PlayerCloser {
    void operator()(kiv_midi_player *p) const { kiv_midi_player_destroy(p); }
};
using PlayerPtr = std::unique_ptr<kiv_midi_player, PlayerCloser>;

} // namespace kivtest

#endif // KIV_TESTS_PLAYER_PTR_H
