// "plr telegram": start, status and stop of the Telegram long-poll service
// (ops/telegram.h), one line each.
#pragma once

#include <ostream>

#include "ops/context.h"

namespace plr::cli {

base::Status cmdTelegram(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

}  // namespace plr::cli
