#pragma once
// A finished work into the guest's chat, the question how it turned out, and sending the stored result again
// when Telegram refused it or the guest asks for it: never computed or paid twice.
#include <string>
#include <string_view>

#include "guestbot/dialog.h"
#include "guestbot/guest_job.h"
#include "guestbot/guest_job_run.h"
#include "telegram/bot_api.h"

namespace kv {

// "✏️ Внести правки" (edit) and "👍 Всё супер" (done) in one row.
json::Json feedback_markup();
// "📩 Прислать ещё раз" (resend).
json::Json resend_markup();

// Stores a picture or clip first (a picture also as the sender's last result for corrections), sends it, writes
// "delivered" or "delivery_failed" and asks for feedback or offers the resend. A text result counts as delivered
// whatever its send gave.
void deliver_guest_result(const TelegramClient& client, GuestStepTable& steps, const GuestWork& work,
                          const GuestResult& result, const UploadPauses& pauses = {});

// A send word and a repeat word anywhere in the text, lower-cased with "ё" read as "е".
bool is_resend_request(std::string_view text);

// Sends the guest's newest stored picture or clip again; writes no record and leaves the dialog as it is.
void resend_latest_result(const TelegramClient& client, std::string_view chat, std::string_view guest,
                          const UploadPauses& pauses = {});

}  // namespace kv
