// The presets a song can select, for a load of only what it plays.
//
// The marks follow the player and the font's channel calls: a program change
// asks kiv_channel_set_presetnumber for the channel's program in its bank
// (kept as the bank selects leave it), a drum channel for the drum variant of
// its bank, then bank 128, then bank 128's kit 0, then its own bank, and
// every channel falls back to bank 0 at last. Which bank a program meets
// depends on the order of a channel's messages; the marks take every bank a
// channel's selects can form with every program it takes, which is never less.
#include "song.h"

#include <bitset>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kChannels = 16;
constexpr int kBankMsb = 0;
constexpr int kBankLsb = 32;
// The bank numbers a channel can hold: the MSB shifted by 7 with the LSB.
constexpr int kBanks = 1 << 14;

struct ChannelSelects {
    std::bitset<128> msb, lsb, programs;
};

// The banks of a channel: 0 (the reset's), each MSB alone (waiting for its
// LSB), each LSB alone and each MSB followed by an LSB.
void formBanks(const ChannelSelects &c, std::bitset<kBanks> &banks) {
    banks.reset();
    banks.set(0);
    for (int m = 0; m < 128; ++m)
        if (c.msb[m]) banks.set(static_cast<size_t>(m));
    for (int l = 0; l < 128; ++l) {
        if (!c.lsb[l]) continue;
        banks.set(static_cast<size_t>(l));
        for (int m = 0; m < 128; ++m)
            if (c.msb[m]) banks.set(static_cast<size_t>((m << 7) | l));
    }
}

// The drum variant a drum channel looks for first, as the font forms it from
// the channel's bank (below kBanks as the bank is).
int drumBankOf(int bank) { return (bank & 0x7F7F) | 0x80; }

struct SongChoice {
    const kiv_midi_song *song;
};

void chooseForSong(void *user, const kiv *structure, uint8_t *chosen) {
    const SongChoice *choice = static_cast<const SongChoice *>(user);
    kiv_midi_song_mark_presets(choice->song, structure, KIV_MIDI_DEFAULT_DRUM_CHANNELS, chosen);
}

} // namespace

extern "C" {

int32_t kiv_midi_song_mark_presets(const kiv_midi_song *song, const kiv *font, uint32_t drum_channels,
                                   uint8_t *chosen) noexcept {
    if (!song || !font || !chosen) return 0;
    try {
        ChannelSelects channels[kChannels];
        for (ChannelSelects &c : channels) c.programs.set(0); // every channel starts on program 0
        for (const kivmidi::MidiTrack &track : song->file.tracks) {
            for (const kivmidi::MidiEvent &e : track.events) {
                ChannelSelects &c = channels[e.channel & 0x0F];
                if (e.kind == kivmidi::EventKind::ProgramChange) {
                    c.programs.set(e.data1 & 0x7F);
                } else if (e.kind == kivmidi::EventKind::ControlChange && (e.data1 & 0x7F) == kBankMsb) {
                    c.msb.set(e.data2 & 0x7F);
                } else if (e.kind == kivmidi::EventKind::ControlChange && (e.data1 & 0x7F) == kBankLsb) {
                    c.lsb.set(e.data2 & 0x7F);
                }
            }
        }
        const int32_t count = kiv_get_presetcount(font);
        std::unique_ptr<std::bitset<kBanks>> banks(new std::bitset<kBanks>);
        std::unique_ptr<std::bitset<kBanks>> drumBanks(new std::bitset<kBanks>);
        for (int ch = 0; ch < kChannels; ++ch) {
            const ChannelSelects &c = channels[ch];
            const bool drums = (drum_channels >> ch) & 1u;
            formBanks(c, *banks);
            drumBanks->reset();
            if (drums)
                for (int b = 0; b < kBanks; ++b)
                    if ((*banks)[static_cast<size_t>(b)]) drumBanks->set(static_cast<size_t>(drumBankOf(b)));
            for (int32_t i = 0; i < count; ++i) {
                const kiv_preset &p = font->presets[i];
                const int bank = p.bank, number = p.preset;
                bool marked = false;
                if (number < 128 && c.programs[static_cast<size_t>(number)]) {
                    // The channel's own bank, and bank 0 where it has no such program.
                    marked = bank == 0 || (bank < kBanks && (*banks)[static_cast<size_t>(bank)]);
                    // A drum channel's variant of its bank and the drum bank itself.
                    if (drums && (bank == 128 || (bank < kBanks && (*drumBanks)[static_cast<size_t>(bank)])))
                        marked = true;
                }
                // The standard kit, where the drum bank lacks the program.
                if (drums && bank == 128 && number == 0) marked = true;
                if (marked) chosen[i] = 1;
            }
        }
        int32_t marked = 0;
        for (int32_t i = 0; i < count; ++i) marked += chosen[i] != 0;
        return marked;
    } catch (const std::bad_alloc &) {
        // Without room for the bank sets, every preset is taken.
        const int32_t count = kiv_get_presetcount(font);
        std::memset(chosen, 1, static_cast<size_t>(count > 0 ? count : 0));
        return count;
    }
}

kiv *kiv_midi_load_font_for_song(const char *font_path, const kiv_midi_song *song) noexcept {
    if (!song) return kiv_load_filename(font_path);
    SongChoice choice{song};
    return kiv_load_filename_partial(font_path, chooseForSong, &choice);
}

kiv *kiv_midi_load_font_memory_for_song(const void *data, int32_t size, const kiv_midi_song *song) noexcept {
    if (!song) return kiv_load_memory(data, size);
    SongChoice choice{song};
    return kiv_load_memory_partial(data, size, chooseForSong, &choice);
}

} // extern "C"
