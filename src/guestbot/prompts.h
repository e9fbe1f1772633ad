#pragma once
// The finished English prompts of the guest works, composed from the analysis's pieces and the editable rules.
// Pure text functions: the rules are read afresh on every call, so an owner's edit applies to the next work.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::guestbot {

// The kind of change to the body a picture request asks for; absence ("none") is an empty optional.
enum class BodyChange : std::uint8_t { fuller = 0, slimmer = 1, swollen = 2, figure = 3 };

// The look of a generated still frame.
enum class FrameStyle : std::uint8_t { photo = 0, illustration = 1, visualization = 2 };

// Unicode white space trimmed, then every trailing "." removed.
std::string prompt_core(std::string_view text);

// An edit of a picture that is not about the person in a photo.
std::string other_edit_prompt(std::string_view instruction);
// A change of the person in their own photo.
std::string person_change_prompt(std::string_view instruction);
// The second step of a figure change: the person's own face back onto the changed body.
std::string face_back_prompt(std::string_view instruction, std::optional<BodyChange> body);
// A generated still frame of the scene in the given look.
std::string frame_prompt(std::string_view scene, FrameStyle style);
// The retry after a content refusal: the words such filters trip on replaced by clinical ones.
std::string soften_prompt(std::string_view text);
// Animation of a frame the guest sent; the camera stays still unless the motion speaks of it.
std::string own_frame_motion_prompt(std::string_view motion);
// Animation of a frame the system generated.
std::string footage_prompt(std::string_view motion);
// A remake of the guest's clip.
std::string remake_prompt(std::string_view instruction);
// Footage in the manner of a sample clip: the frame is "Image 1", the sample "Video 1".
std::string sample_reference_prompt(std::string_view scene, std::string_view motion);
// The negative list of an animation request: the standing items and `extra`, without what the motion itself names
// and without repeats (letter case ignored), joined with ", ".
std::string footage_avoid(std::string_view motion, std::span<const std::string> extra);

}  // namespace kv::guestbot
