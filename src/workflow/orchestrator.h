// WorkflowOrchestrator: runs workflows of agent tasks. Built once by the
// desktop setup hook and kept as managed state.
#pragma once

#include <filesystem>
#include <memory>

#include "acp/state.h"
#include "app/event_sink.h"
#include "workflow/event_router.h"
#include "workflow/session.h"

namespace velkor::workflow {

class WorkflowOrchestrator {
 public:
  WorkflowOrchestrator(app::EventSink sink, acp::AcpState acp,
                       std::filesystem::path predefined_agents_dir,
                       std::shared_ptr<EventRouter> router,
                       std::shared_ptr<SessionManager> sessions)
      : sink_(std::move(sink)),
        acp_(std::move(acp)),
        predefined_agents_dir_(std::move(predefined_agents_dir)),
        router_(std::move(router)),
        sessions_(std::move(sessions)) {}

  const std::filesystem::path& predefined_agents_dir() const { return predefined_agents_dir_; }

 private:
  app::EventSink sink_;
  acp::AcpState acp_;
  std::filesystem::path predefined_agents_dir_;
  std::shared_ptr<EventRouter> router_;
  std::shared_ptr<SessionManager> sessions_;
};

}  // namespace velkor::workflow
