#pragma once
// The movie of a remote tab: DevTools screenshots of the tab taken through the extension link a few times a second
// and kept as a Motion-JPEG QuickTime movie, converted to MP4 when it ends.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tr_browser/tab_link.hpp"

namespace tr_web {

class Recording {
 public:
  struct Saved {
    std::filesystem::path video;  // the MP4, or the movie when the conversion failed
    std::uint64_t frames = 0;
    double seconds = 0;
  };

  // Starts recording into `captures` at `fps` frames a second (kept within 1 to 10), on a thread of its own that
  // holds a share of the link. The movie file is made at the first picture: "Recording {stamp}.mov", or with " 2",
  // " 3" … after the stamp when that name is taken.
  static std::shared_ptr<Recording> start(std::shared_ptr<tr_browser::tab_link::ExtLink> link,
                                          std::filesystem::path captures, std::uint32_t fps);
  // Ends the recording (it also ends by itself after 30 minutes, when the link ends or the movie is full), finishes
  // and converts the movie. Fails with "nothing was recorded (the tab sent no frames)" or the file system's error.
  Saved stop();
  // Stops without a result.
  ~Recording();

  struct State;

 private:
  explicit Recording(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tr_web
