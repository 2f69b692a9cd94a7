#pragma once
// Recordings whose program ended without a stop (killed, a crash, a power loss) leave their
// picture in hidden stream files and BMP batches, and their sound in a WAV file. The next start
// turns each of them into "<segment name>_recovered.mp4" beside the videos it belonged to, and
// then removes what is left of it.

#include <filesystem>
#include <string>
#include <vector>

namespace vidlark::recorder {

// Looks through the recordings' folders under `temp_root` (the "vidlark" temporary folder) for
// those whose process is gone, and recovers each. Gives the videos made. A recording whose
// picture cannot be made into a video keeps every file.
// While another call is at work, gives nothing at once: that one takes every abandoned recording.
std::vector<std::string> recover_abandoned_recordings(const std::string& ffmpeg,
                                                      const std::filesystem::path& temp_root);

// The same for the "vidlark" folder in the system's temporary folder, on a thread of its own, so
// that the program's start does not wait for the merges. Nothing happens without ffmpeg.
void recover_abandoned_recordings_in_background();

}  // namespace vidlark::recorder
