// Which records travel to the sync service; used by the store and the
// synchroniser. Pure functions, safe for concurrent use.
#pragma once

#include <string_view>

namespace tarvo::syncproto {

// "plans", "conversations" and "shared" records with a key; the "kv" keys
// "profile", "block_history" and "shared_deletions"; "messages" records whose
// key is the JSON array [conversation id string, sequence number 0..2^53-1].
bool Syncable(std::string_view store, std::string_view key);

}  // namespace tarvo::syncproto
