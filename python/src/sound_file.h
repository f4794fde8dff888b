// Writes rendered songs to files: WAV (16-bit PCM or 32-bit float) or NumPy's
// .npy, each first under a temporary name and renamed when complete, so a
// failed or stopped render leaves no partial file behind.
#ifndef KIV_PYTHON_SOUND_FILE_H
#define KIV_PYTHON_SOUND_FILE_H

#include "song_render.h"

#include <string>

namespace kivpy {

enum class FileFormat { Wav, Npy };

// Throws Error naming the path when the file cannot be written.
void writeSoundFile(const std::string &path, FileFormat format, const SongAudio &audio, uint32_t rate);

} // namespace kivpy

#endif
