// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system/descriptor_internal.h"
#include "support.h"
#include "testsupport/descriptors.h"

using namespace brisklet_internal;

namespace {

// A listening socket on loopback: abstract Unix names leave no file behind.
struct UnixListening {
  // -1 means that no descriptor is owned, as after release(); tests check this before they use the
  // socket.
  int fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;

  UnixListening() {
    // Together with the pid, the counter keeps the names of several sockets in one process, and of
    // test processes running side by side, apart.
    static int counter = 0;
    address.sun_family = AF_UNIX;
    int written =
        snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "eventloop-test-%d-%d", getpid(), counter++);
    // An abstract name starts with the NUL at sun_path[0] and is delimited by the length alone, so
    // that NUL is counted and the terminator is not. For "eventloop-test-123-0" that is 2 + 1 + 20
    // = 23; a longer length would make the trailing zeros part of the name.
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + written);
    int error = 0;
    if (!socket_nonblocking_cloexec(AF_UNIX, SOCK_STREAM, 0, &fd, &error)) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) close_if_open(fd);
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  UnixListening(const UnixListening&) = delete;
  UnixListening& operator=(const UnixListening&) = delete;
  ~UnixListening() { close_if_open(fd); }
  // Hands the descriptor to the caller, normally to a listener whose removal closes it. The
  // address stays behind, so connect_client still works afterwards.
  int release() {
    int released = fd;
    fd = -1;
    return released;
  }
  // A connected client, unnamed or bound to an abstract name of its own.
  int connect_client(const char* own_name = nullptr) const {
    // The client is a blocking socket, yet connect returns as soon as the connection is queued in
    // the backlog. That lets a test line up connections on a single thread before the loop accepts
    // them.
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (own_name != nullptr) {
      sockaddr_un own{};
      own.sun_family = AF_UNIX;
      // own_name has to fit into sun_path behind the leading NUL, which leaves 107 bytes on Linux.
      memcpy(own.sun_path + 1, own_name, strlen(own_name));
      bind(client, reinterpret_cast<sockaddr*>(&own),
           socklen_t(offsetof(sockaddr_un, sun_path) + 1 + strlen(own_name)));
    }
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      close(client);
      return -1;
    }
    return client;
  }
};

// Keeps the client ends open until the test is over and then closes them, including when an ASSERT
// leaves the test early.
struct Clients {
  std::vector<int> fds;
  ~Clients() {
    for (int fd : fds) close(fd);
  }
};

struct AcceptLog {
  std::vector<Listener*> accepts;
  std::vector<int> failures;
  std::vector<std::string> peer_names;
  // Turns false at the first accepted descriptor lacking either flag and stays false.
  bool all_nonblocking_cloexec = true;
};

// Each listener's context is the log of its test, unless the test says otherwise.
AcceptLog* log_of(const Listener* listener) { return static_cast<AcceptLog*>(listener->context); }

// Closes the accepted descriptor after recording it but leaves the listener registered. A test
// that wraps this function must therefore remove the listener itself, and can count accepts by the
// size of the log once this has returned.
void log_accept(Listener* listener) {
  AcceptLog* accept_log = log_of(listener);
  accept_log->accepts.push_back(listener);
  int fd = listener->accepted_fd;
  if (!(fcntl(fd, F_GETFL) & O_NONBLOCK) || !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
    accept_log->all_nonblocking_cloexec = false;
  }
  // The TCP test passes through here too: its 16-byte address is read as a 13-byte name, which
  // that test does not look at.
  const sockaddr_un* peer = reinterpret_cast<const sockaddr_un*>(listener->address);
  size_t path_length = listener->address_length - offsetof(sockaddr_un, sun_path);
  // An unnamed peer has length 2, so path_length is 0 and path_length - 1 would wrap around; the
  // condition avoids that. The 18-character name "eventloop-peer-123" arrives with length 21, so
  // path_length is 19 and the string drops just the leading NUL.
  accept_log->peer_names.push_back(listener->address_length > offsetof(sockaddr_un, sun_path) + 1
                                       ? std::string(peer->sun_path + 1, path_length - 1)
                                       : std::string());
  close(fd);
}

void log_failure(Listener* listener, int error) {
  log_of(listener)->failures.push_back(error);
  // Without the removal a failing listener would stay registered and keep the run from ending.
  listener_remove(listener);
}

// Returned by value, so it has to be stored in its final place before registration: the loop works
// with pointers to the listener. The log must outlive the run.
Listener make_listener(int fd, AcceptLog* log) {
  Listener listener{};
  listener.context = log;
  listener.fd = fd;
  listener.accepted_fd = -1;
  listener.on_accept = log_accept;
  listener.on_failure = log_failure;
  return listener;
}

// Looks at the loop after the listener phase of the first iteration.
struct AfterFirstPhase {
  IoHandle checker;
  Listener* listener;
  size_t accepts_seen = 0;
  bool list_empty = false;
};

// The three connections are queued before the loop exists. The checker completes in the first
// ready phase, after the listener phase, so it sees all three accepts only if registration alone
// makes a listener pending.
TEST(Listeners, ConnectionsWaitingAtRegistrationAreDrainedWithoutAnEvent) {
  int fd = -1;
  int error = 0;
  ASSERT_TRUE(socket_nonblocking_cloexec(AF_INET, SOCK_STREAM, 0, &fd, &error));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  // The port was left at 0 for bind, so the kernel chose one; this fetches it for the clients.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Clients clients;
  for (int i = 0; i < 3; i += 1) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.fds.push_back(client);
  }

  AcceptLog log;
  Listener listener = make_listener(fd, &log);
  AfterFirstPhase state;
  state.listener = &listener;
  state.checker = pure_timer(0, IO_REQ_READ);
  state.checker.context = &state;
  state.checker.on_complete = [](IoHandle* checker) {
    AfterFirstPhase* after_first = static_cast<AfterFirstPhase*>(checker->context);
    after_first->accepts_seen = log_of(after_first->listener)->accepts.size();
    after_first->list_empty = checker->loop->pending_listeners == nullptr;
    // With the listener and the checker both removed nothing is left registered, and
    // event_loop_run returns.
    listener_remove(after_first->listener);
    io_handle_remove(checker);
  };
  IoHandle* handles[] = {&state.checker, nullptr};
  Listener* listeners[] = {&listener, nullptr};
  ASSERT_TRUE(event_loop_run(handles, listeners, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.accepts_seen, 3u);
  EXPECT_TRUE(state.list_empty) << "EAGAIN takes the listener off the pending list";
  EXPECT_TRUE(log.failures.empty());
  EXPECT_TRUE(log.all_nonblocking_cloexec);
  // Removing a listener closes its descriptor, which is why the other tests hand theirs over with
  // release().
  EXPECT_FALSE(fd_is_open(fd));
}

TEST(Listeners, EachAcceptOffersTheWholeAddressRoom) {
  UnixListening listening;
  ASSERT_GE(listening.fd, 0);
  Clients clients;
  // The unnamed client has to come first: its short address length is what could wrongly carry
  // over and cut off the name of the second peer.
  clients.fds.push_back(listening.connect_client());
  std::string name = "eventloop-peer-" + std::to_string(getpid());
  clients.fds.push_back(listening.connect_client(name.c_str()));
  ASSERT_GE(clients.fds[1], 0);

  AcceptLog log;
  Listener listener = make_listener(listening.release(), &log);
  listener.on_accept = [](Listener* self) {
    log_accept(self);
    if (log_of(self)->accepts.size() == 2) listener_remove(self);
  };
  Listener* listeners[] = {&listener, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(nullptr, listeners, 0, nullptr, nullptr, &error)) << error;
  // An unnamed peer leaves a length of 2; the next accept must again offer 110 bytes.
  EXPECT_EQ(log.peer_names, (std::vector<std::string>{"", name}));
}

struct TwoEvents {
  UnixListening listening;
  Clients clients;
  IoHandle yielder;
  Listener* listener;
  int turns = 0;
  int pending_entries = 0;
};

// On turn 1 a client connects, and the next poll makes the listener pending. On turn 2 another
// connects, and its event finds the listener still pending, because no listener phase has run in
// between. Turn 3 counts the list, which must hold one entry; the listener phase that follows then
// accepts both connections.
TEST(Listeners, ASecondEventForAPendingListenerAddsNoSecondEntry) {
  TwoEvents state;
  ASSERT_GE(state.listening.fd, 0);
  AcceptLog log;
  Listener listener = make_listener(state.listening.release(), &log);
  listener.on_accept = [](Listener* self) {
    log_accept(self);
    if (log_of(self)->accepts.size() == 2) listener_remove(self);
  };
  state.listener = &listener;
  // A pure timer without timeout polls for readiness before it completes:
  // each poll sees the event of the connection made just before it.
  state.yielder = pure_timer(0, IO_REQ_READ);
  state.yielder.context = &state;
  state.yielder.on_complete = [](IoHandle* yielder) {
    TwoEvents& s = *static_cast<TwoEvents*>(yielder->context);
    s.turns += 1;
    if (s.turns <= 2) {
      // The descriptor was released to the listener, but connecting needs only the stored address.
      s.clients.fds.push_back(s.listening.connect_client());
      yielder->request = IO_REQ_READ;
      int error = 0;
      io_handle_request(yielder, &error);
      return;
    }
    // The bound of 10 ends the walk if a double entry has linked the listener to itself; the count
    // then differs from the expected 1.
    for (Listener* l = yielder->loop->pending_listeners; l != nullptr && s.pending_entries < 10; l = l->next) {
      s.pending_entries += 1;
    }
    s.listener->next = nullptr;  // so that a faulty list cannot hang the test
    io_handle_remove(yielder);
  };
  // The listener phase runs before the first ready phase and empties the list.
  IoHandle* handles[] = {&state.yielder, nullptr};
  Listener* listeners[] = {&listener, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, listeners, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.turns, 3);
  EXPECT_EQ(state.pending_entries, 1);
  EXPECT_EQ(log.accepts.size(), 2u);
  EXPECT_TRUE(log.failures.empty());
}

// Two listeners with two connections waiting each; what on_accept does to
// the pending list decides the order of the accepts.
struct RemovalCase {
  const char* name;
  bool first_removes_other;   // else the first accepted-on listener removes itself
  std::vector<int> expected;  // indexes of the listeners, in accept order
};

// Reached from the callbacks through the loop's user value, since each listener's context is
// already taken by the log.
struct RemovalState {
  Listener listeners[2];
  const RemovalCase* current;
  int accepts[2] = {};
};
int index_of(const RemovalState* removal, Listener* listener) { return listener == &removal->listeners[0] ? 0 : 1; }

// In the first case listener 0 leaves after one accept with a connection still waiting, and
// listener 1 accepts its two: 0, 1, 1. In the second, listener 0 removes listener 1 on its first
// accept, then takes its own second connection and leaves: 0, 0.
TEST(Listeners, RemovalFromOnAccept) {
  const RemovalCase cases[] = {
      {"the head removes itself", false, {0, 1, 1}},
      {"the head removes the other pending listener", true, {0, 0}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    UnixListening sockets[2];
    Clients clients;
    for (UnixListening& socket : sockets) {
      clients.fds.push_back(socket.connect_client());
      clients.fds.push_back(socket.connect_client());
    }
    AcceptLog log;
    RemovalState state;
    state.current = &c;
    for (int i = 0; i < 2; i += 1) {
      state.listeners[i] = make_listener(sockets[i].release(), &log);
      state.listeners[i].on_accept = [](Listener* self) {
        log_accept(self);
        RemovalState* removal = state_of<RemovalState>(self->loop);
        int self_index = index_of(removal, self);
        int total = ++removal->accepts[self_index];
        // log_accept has already added this accept, so a size of 1 means the first one over both
        // listeners.
        bool first_ever = log_of(self)->accepts.size() == 1;
        if (first_ever && removal->current->first_removes_other) {
          listener_remove(&removal->listeners[1 - self_index]);
        } else if (first_ever || total == 2) {
          listener_remove(self);
        }
      };
    }
    // Listener 0 removes itself in both cases; its number is noted now because the check comes
    // after the removal.
    int closed_other = state.listeners[0].fd;
    Listener* listeners[] = {&state.listeners[0], &state.listeners[1], nullptr};
    int error = 0;
    ASSERT_TRUE(event_loop_run(nullptr, listeners, user_value(&state), nullptr, nullptr, &error)) << error;
    std::vector<int> order;
    for (Listener* listener : log.accepts) order.push_back(index_of(&state, listener));
    EXPECT_EQ(order, c.expected);
    // The message is evaluated only if the check fails, so failures[0] is not read from an empty
    // vector.
    EXPECT_TRUE(log.failures.empty()) << "a removed listener was accepted on: " << log.failures[0];
    EXPECT_FALSE(fd_is_open(closed_other));
  }
}

struct Registering {
  UnixListening second_socket;
  Listener listeners[2];
  std::vector<int> order;
  int accepts[2] = {};
};

// Listener 1 is registered during the first accept on listener 0, with two connections already
// waiting. It has to queue behind listener 0, which finishes its own two first; jumping ahead
// would put a 1 before the second 0.
TEST(Listeners, RegistrationFromOnAcceptWaitsBehindThePendingOnes) {
  Registering state;
  UnixListening first_socket;
  Clients clients;
  for (UnixListening* socket : {&first_socket, &state.second_socket}) {
    clients.fds.push_back(socket->connect_client());
    clients.fds.push_back(socket->connect_client());
  }
  AcceptLog log;
  state.listeners[0] = make_listener(first_socket.release(), &log);
  state.listeners[1] = make_listener(state.second_socket.release(), &log);
  for (Listener& listener : state.listeners) {
    listener.on_accept = [](Listener* self) {
      log_accept(self);
      Registering* registering = state_of<Registering>(self->loop);
      int index = self == &registering->listeners[0] ? 0 : 1;
      registering->order.push_back(index);
      int total = ++registering->accepts[index];
      // Checking the total keeps the listener from being registered twice, since this callback
      // runs again for the second connection.
      if (index == 0 && total == 1) {
        int error = 0;
        event_loop_add_listener(self->loop, &registering->listeners[1], &error);
      }
      if (total == 2) listener_remove(self);
    };
  }
  Listener* listeners[] = {&state.listeners[0], nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(nullptr, listeners, user_value(&state), nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.order, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_TRUE(log.failures.empty());
}

// Two listeners whose clients never stop coming: each accept brings the next
// connection. The completion bound cuts a turn short, and the listener goes
// on behind the other one instead of keeping it waiting.
struct Flood {
  UnixListening sockets[2];
  Listener listeners[2];
  int accepts[2] = {};
  int total = 0;
};
// Even if one listener uses up a full completion bound first, two thirds of the accepts remain,
// enough for the other to get its turn.
constexpr int FLOOD_ACCEPTS = 3 * EVENT_LOOP_COMPLETIONS_PER_WAIT;

TEST(Listeners, ListenersThatNeverRunDryTakeTurns) {
  Flood state;
  for (int i = 0; i < 2; i += 1) {
    int client = state.sockets[i].connect_client();
    ASSERT_GE(client, 0);
    // The connection stays in the accept queue after its client has closed, so the flood needs no
    // open client descriptors.
    close(client);
    // The socket keeps its descriptor here rather than releasing it, so an ASSERT that fails
    // during setup still gets it closed.
    state.listeners[i] = make_listener(state.sockets[i].fd, nullptr);
    state.listeners[i].context = &state;
    state.listeners[i].on_accept = [](Listener* self) {
      Flood& s = *static_cast<Flood*>(self->context);
      int index = self == &s.listeners[0] ? 0 : 1;
      close(self->accepted_fd);
      s.accepts[index] += 1;
      s.total += 1;
      // The total grows by one per accept, so it meets this value exactly. Both listeners are
      // removed at once, because the other one would otherwise go on accepting, and no further
      // client is connected.
      if (s.total == FLOOD_ACCEPTS) {
        listener_remove(&s.listeners[0]);
        listener_remove(&s.listeners[1]);
        return;
      }
      // Connecting before the callback returns means the listener's next accept finds a connection
      // instead of EAGAIN, so only the completion bound can end its turn.
      int client = s.sockets[index].connect_client();
      if (client >= 0) close(client);
    };
  }
  Listener* listeners[] = {&state.listeners[0], &state.listeners[1], nullptr};
  int error = 0;
  bool ran = event_loop_run(nullptr, listeners, 0, nullptr, nullptr, &error);
  // Must come before the ASSERT below, which may leave the test and run the destructors on numbers
  // that are already closed.
  for (UnixListening& socket : state.sockets) socket.release();  // closed by the removal
  ASSERT_TRUE(ran) << error;
  EXPECT_GT(state.accepts[0], 0);
  EXPECT_GT(state.accepts[1], 0);
}

struct DescriptorLimit {
  IoHandle starter;
  Listener listener;
  rlimit saved;
};

// The starter lowers the limit and registers the listener from inside the running loop. Had the
// listener been passed to event_loop_run, the first listener phase would have accepted the waiting
// connection before the limit went down.
TEST(Listeners, AcceptFailureGoesToOnFailure) {
  DescriptorLimit state;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &state.saved), 0);
  UnixListening socket;
  Clients clients;
  clients.fds.push_back(socket.connect_client());
  AcceptLog log;
  state.listener = make_listener(socket.release(), &log);
  state.listener.on_failure = [](Listener* self, int error) {
    // Restored before anything else, so that the low limit lasts no longer than the accept it is
    // meant to break.
    setrlimit(RLIMIT_NOFILE, &state_of<DescriptorLimit>(self->loop)->saved);
    log_failure(self, error);
  };
  // The limit goes down only once the loop has its epoll descriptor: the
  // next descriptor number is then one too many for the accept.
  state.starter = pure_timer(0, IO_REQ_READ);
  state.starter.on_complete = [](IoHandle* starter) {
    DescriptorLimit* limit_state = state_of<DescriptorLimit>(starter->loop);
    // dup returns the lowest free number. If that is 9, descriptors 0 to 8 are in use and a limit
    // of 9 permits just those, so the next accept would need 9 and fails with EMFILE.
    int lowest_free = dup(starter->loop->epoll_fd);
    close(lowest_free);
    rlimit lowered = limit_state->saved;
    lowered.rlim_cur = rlim_t(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lowered);
    int error = 0;
    event_loop_add_listener(starter->loop, &limit_state->listener, &error);
    io_handle_remove(starter);
  };
  IoHandle* handles[] = {&state.starter, nullptr};
  int error = 0;
  bool ran = event_loop_run(handles, nullptr, user_value(&state), nullptr, nullptr, &error);
  // Repeated for a run in which on_failure was not called, and placed before the ASSERT so that
  // later tests do not inherit the low limit.
  setrlimit(RLIMIT_NOFILE, &state.saved);
  ASSERT_TRUE(ran) << error;
  EXPECT_TRUE(log.accepts.empty());
  EXPECT_EQ(log.failures, (std::vector<int>{EMFILE}));
}

}  // namespace
