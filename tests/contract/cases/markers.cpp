// The waiting marker, and the hooks that must hand nothing over: hook-idle, and hook-check on an
// event whose output the host drops.
#include "contract/agent.hpp"
#include "contract/cases.hpp"
#include "contract/host_view.hpp"
#include "contract/inputs.hpp"
#include "support/check.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/inbox.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/text.hpp"
#include "support/tool.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain::contract {
namespace {

// A folder in which nothing can be renamed, removed or created for a while, whoever tries: for
// the superuser through the immutable flag (which the file system and the capability to set it
// must allow), for anyone else through its permissions. The folder is thawed when this goes.
// Where neither can be done, frozen() is false and why_not() says why.
class frozen_folder {
public:
    explicit frozen_folder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            struct stat st {};
            if (::stat(folder_.c_str(), &st) == 0 && ::chmod(folder_.c_str(), 0555) == 0) {
                mode_ = st.st_mode & 07777;
                how_ = how::permissions;
            } else {
                why_not_ = "cannot make " + folder_.string() + " read-only: " + errno_text();
            }
            return;
        }
        fd_.reset(retry_on_eintr(
            [&] { return ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        int flags = 0;
        if (!fd_ || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) {
            why_not_ = "cannot read the flags of " + folder_.string() + ": " + errno_text();
            return;
        }
        flags_ = flags;
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) != 0) {
            why_not_ = "cannot make " + folder_.string() + " immutable (the superuser bypasses " +
                       "permissions): " + errno_text();
            return;
        }
        how_ = how::immutable;
    }
    ~frozen_folder() {
        if (how_ == how::permissions) {
            ::chmod(folder_.c_str(), mode_);
        } else if (how_ == how::immutable) {
            int flags = flags_;
            ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
        }
    }
    frozen_folder(const frozen_folder&) = delete;
    frozen_folder& operator=(const frozen_folder&) = delete;

    bool frozen() const noexcept { return how_ != how::none; }
    const std::string& why_not() const noexcept { return why_not_; }

private:
    enum class how { none, permissions, immutable };
    static std::string errno_text() {
        return std::error_code(errno, std::generic_category()).message();
    }

    fs::path folder_;
    unique_fd fd_;
    int flags_ = 0;
    mode_t mode_ = 0755;
    how how_ = how::none;
    std::string why_not_;
};

} // namespace

// The marker says a message waits: raised by every delivery, the one after a drain included,
// and never cleared by hook-idle while anything waits.
void has_messages_marks_waiting_messages() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "marker-agent", "test-session-marker-1401");
    const fs::path marker = agent.perch() / ".has-messages";
    for (const std::string_view round : {"first delivery", "delivery after a drain"}) {
        agent.deliver("marker-sender", round);
        check(path_exists(marker), ".has-messages should be raised by the " + std::string(round));
        check_eq(agent.idle().exit_code, 0, "hook-idle should exit 0");
        check(path_exists(marker), "hook-idle should leave .has-messages while a message waits "
                                   "(after the " +
                                       std::string(round) + ")");
        const hand_over got = hand_over_all(agent, 4);
        check(bodies_of(got.messages) == std::vector<std::string>{std::string(round)},
              "the check should hand over the " + std::string(round) + ", got " +
                  listed(bodies_of(got.messages)));
        check(!path_exists(marker), ".has-messages should be gone once nothing waits (after the " +
                                        std::string(round) + ")");
    }

    // A message file no check can claim (its inbox takes no rename or removal for now) still
    // waits: the check hands over what it can, keeps .has-messages raised, and the file comes
    // once it can be claimed.
    const agent_handle stuck(home, "unclaimable-agent", "test-session-marker-1402");
    const fs::path stuck_marker = stuck.perch() / ".has-messages";
    const std::string file_body = "an inbox file no check can claim yet";
    stuck.drop_inbox_file("1700000000000000000-14.msg", "inbox-sender", file_body);
    stuck.deliver("marker-sender", "in the spool beside it");
    std::vector<std::string> printed;
    {
        const frozen_folder frozen(stuck.perch() / "inbox");
        if (!frozen.frozen()) {
            record_fixture("skipped the unclaimable inbox file: " + frozen.why_not());
            return;
        }
        record_fixture("inbox/ of unclaimable-agent: nothing in it can be renamed or removed "
                       "during the next check");
        printed = bodies_of(messages_in(read_check(stuck.check())));
        check(path_exists(stuck_marker),
              "hook-check removed .has-messages while the inbox file " + json_quoted(file_body) +
                  ", which it could not claim, still waits (handed over: " + listed(printed) + ")");
    }
    for (const auto& m : hand_over_all(stuck, 4).messages) {
        printed.push_back(m.text);
    }
    const std::vector<std::string> expected = {"in the spool beside it", file_body};
    check(same_messages(printed, expected),
          "once the inbox file could be claimed, the prompts should have handed over " +
              listed(expected) + ", got " + listed(printed));
}

// hook-idle marks the agent idle and nothing else: what waited before it waits after it.
void hook_idle_consumes_nothing() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "idle-keeps-agent", "test-session-keep-601");
    agent.deliver("patient-sender", "waiting through hook-idle");
    agent.drop_inbox_file("1700000000000000000-6.msg", "inbox-sender", "an inbox file waits too");

    const HookResult idle = agent.idle();
    check_eq(idle.exit_code, 0, "hook-idle should exit 0");
    check(idle.stdout_text.empty(), "hook-idle should print nothing, got: " + idle.stdout_text);
    const hand_over got = hand_over_all(agent, 4);
    const std::vector<std::string> expected = {"waiting through hook-idle",
                                               "an inbox file waits too"};
    check(same_messages(bodies_of(got.messages), expected),
          "the messages waiting before hook-idle should be handed over by the next hook-check, " +
              listed(expected) + ", got " + listed(bodies_of(got.messages)) +
              "; parsed:" + got.shown);
}

// On an event whose output the host drops, a hand-over would lose the messages: hook-check
// prints nothing and consumes nothing, though the agent is busy. The next prompt gets it all.
void other_events_hand_over_nothing() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "events-agent", "test-session-events-1001");
    const fs::path& perch = agent.perch();
    agent.deliver("events-sender", "waiting in the spool");
    agent.drop_inbox_file("1700000000000000000-10.msg", "events-sender", "waiting in the inbox");

    for (const std::string_view event : inputs::silent_events) {
        nlohmann::ordered_json payload;
        payload["session_id"] = agent.session();
        payload["hook_event_name"] = nlohmann::ordered_json::parse(event);
        write_file(perch / ".idle-ready", "");
        const HookResult r = agent.hook("hook-check", payload.dump());
        const std::string on = " on the event " + std::string(event);
        check_eq(r.exit_code, 0, "hook-check should exit 0" + on);
        check(is_blank(r.stdout_text),
              "hook-check should print nothing" + on + ", got: " + r.stdout_text);
        std::int64_t pending = -1;
        {
            const spool_connection db = open_spool(perch / "spool.db");
            pending = count_pending(db.get());
        }
        check_eq(pending, 1, "the spool message should stay pending" + on);
        check_eq(count_msg_entries(perch / "inbox"), std::size_t{1},
                 "the inbox file should stay" + on);
        check(path_exists(perch / ".has-messages"),
              ".has-messages should stay while messages wait" + on);
        check(!path_exists(perch / ".idle-ready"),
              "hook-check should still remove .idle-ready" + on + " (the agent is busy)");
    }

    const hand_over got = hand_over_all(agent, 4);
    const std::vector<std::string> expected = {"waiting in the spool", "waiting in the inbox"};
    check(same_messages(bodies_of(got.messages), expected),
          "the next prompt should hand over " + listed(expected) + " once, got " +
              listed(bodies_of(got.messages)) + "; parsed:" + got.shown);
}

} // namespace hook_chain::contract
