#include "processing/track_inputs.h"

#include "settings/config_store.h"
#include "settings/people.h"

namespace kv::processing {

std::string speaker_label(recorder::TrackKind kind) {
    if (kind == recorder::TrackKind::system) return "собеседники";
    // Read on every call: the owner may rename themself while a meeting is being processed.
    auto config = config_store().view().record;
    if (!config) return "микрофон";
    return person_with_skill(people_of(*config)).value_or("микрофон");
}

}  // namespace kv::processing
