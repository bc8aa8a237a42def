// Commands over runs, events, approvals, the model policy and the sentinel.
#pragma once

#include <ostream>

#include "cli/context.h"
#include "events/event.h"

namespace plr::cli {

base::Status cmdRun(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdRuns(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdEvents(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdWatch(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdWorker(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdApprove(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdModels(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdSentinel(const appContext& ctx, const Args& args, std::ostream& out);

// created_at to whole seconds, run id, type, module ("-" when empty) and
// the message when there is one, tab-separated.
void printEvent(std::ostream& out, const events::Event& e);

}  // namespace plr::cli
