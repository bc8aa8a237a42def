// Commands over runs, events, approvals, the model policy and the sentinel.
#pragma once

#include <ostream>

#include "ops/context.h"
#include "events/event.h"

namespace plr::cli {

base::Status cmdRun(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdRuns(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdEvents(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdWatch(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdWorker(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdApprove(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdModels(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdSentinel(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

// created_at to whole seconds, run id, type, module ("-" when empty) and
// the message when there is one, tab-separated.
void printEvent(std::ostream& out, const events::Event& e);

}  // namespace plr::cli
