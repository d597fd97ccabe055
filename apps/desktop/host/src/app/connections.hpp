#pragma once
// The connections a listener serves, each on a thread of its own that marks it done as it ends.
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <list>
#include <mutex>

namespace tr_desktop_lib {

// Joins the connections' threads and closes their sockets.
template <class Connection>
void join_connections(std::list<Connection>& connections) {
  for (auto& c : connections) {
    c.thread.join();
    ::close(c.fd);
  }
}

// Joins the threads of the connections that have ended and closes their sockets.
template <class Connection>
void reap_connections(std::mutex& mutex, std::list<Connection>& connections) {
  std::list<Connection> ended;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), connections, it);
      it = next;
    }
  }
  join_connections(ended);
}

// Shuts every connection down, then joins its thread and closes its socket.
template <class Connection>
void end_connections(std::mutex& mutex, std::list<Connection>& connections) {
  std::list<Connection> rest;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    rest.splice(rest.end(), connections);
  }
  join_connections(rest);
}

}  // namespace tr_desktop_lib
