// Page latency while phones type: each phone (one unless --phones says
// otherwise) sends a long text in one input message, typed for real through XTest into the GTK recorder on a
// private Xvfb display, while a second client requests the phone page over
// and over. Prints the page requests' latency (median, p99, max) before and
// during the typing, and the typing rate. The server is the web-service test
// harness, so the same client measures any build of it.
//
//   quillbox_page_latency_bench --harness PATH --recorder PATH [--chars N] [--phones N] CORPUS
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "config/config_file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/link_phone.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "typing_target.hpp"

namespace {

using namespace quillbox;
using namespace quillbox::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The corpus repeated until it is `chars` characters long.
std::string text_of_length(const std::string& corpus, std::size_t chars) {
  const auto scalars = to_u32(corpus);
  if (scalars.empty()) throw std::runtime_error("empty corpus");
  std::u32string out;
  while (out.size() < chars) out.push_back(scalars[out.size() % scalars.size()]);
  return to_utf8(out);
}

// One page request on a fresh connection; its time in milliseconds.
double request_page(std::uint16_t port, const std::string& target) {
  const auto begin = Clock::now();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.keep_alive(false);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  if (response.result() != http::status::ok)
    throw std::runtime_error("page request answered " + std::to_string(response.result_int()));
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Input frames of `size` characters each (the whole text when 0).
std::vector<std::string> input_frames(const std::string& text, std::size_t size) {
  const auto scalars = to_u32(text);
  if (size == 0) size = scalars.size();
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < scalars.size(); at += size) {
    Json message = Json::object();
    message["type"] = "input";
    message["text"] = to_utf8(scalars.substr(at, size));
    message["backspace"] = 0;
    frames.push_back(to_compact_json(message));
  }
  return frames;
}

// User plus system CPU seconds a process has used so far (from /proc).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) throw std::runtime_error("cannot read the server's CPU time");
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void report_latency(const char* when, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-16s no requests\n", when);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-16s %6zu requests  median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", when, ms.size(), at(0.5), at(0.99),
              ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::string harness;
  std::string recorder;
  std::size_t chars = 5000;
  std::size_t phones = 1;
  std::size_t message_chars = 0;
  bool page_requests = true;
  std::filesystem::path corpus_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--harness" && i + 1 < argc) {
      harness = argv[++i];
    } else if (arg == "--recorder" && i + 1 < argc) {
      recorder = argv[++i];
    } else if (arg == "--chars" && i + 1 < argc) {
      chars = std::stoul(argv[++i]);
    } else if (arg == "--phones" && i + 1 < argc) {
      phones = std::max<std::size_t>(1, std::stoul(argv[++i]));
    } else if (arg == "--message-chars" && i + 1 < argc) {
      message_chars = std::stoul(argv[++i]);
    } else if (arg == "--no-page-requests") {
      page_requests = false;
    } else {
      corpus_path = arg;
    }
  }
  if (harness.empty() || recorder.empty() || corpus_path.empty()) {
    std::cerr << "usage: quillbox_page_latency_bench --harness PATH --recorder PATH [--chars N] [--phones N] "
                 "[--message-chars N] [--no-page-requests] CORPUS\n";
    return 2;
  }
  try {
    const auto text = text_of_length(read_text(corpus_path), chars);
    std::string why;
    // Without MIT-SHM: long runs otherwise exhaust Xvfb's shared-memory
    // pixmaps and the text view dies with BadAlloc.
    auto xvfb = testing::Xvfb::start(&why, {"-extension", "MIT-SHM"});
    if (!xvfb) throw std::runtime_error("Xvfb: " + why);
    Target target({recorder}, xvfb->display());

    testing::TempDir dir;
    AppConfig settings = AppConfig::defaults();
    settings.rules.clear();  // the text is text, not commands
    if (auto saved = save_config(dir / "config.json", settings); !saved) {
      throw std::runtime_error(saved.error().full_text());
    }
    const auto port = free_port();
    auto server = ChildProcess::spawn({harness, "--port", std::to_string(port), "--dir", dir.path().string(),
                                       "--keyboard", "x11", "--report-text", "no"},
                                      {{"DISPLAY", xvfb->display()}}, &why);
    if (!server) throw std::runtime_error(harness + ": " + why);
    const auto started = server->read_until("\"started\"", std::chrono::seconds(10));
    if (!started) throw std::runtime_error("the harness did not start");
    const std::string url = parse_json(*started).value().value("url", "");
    // "http://host:port/#k=KEY": the page at "/", the key for the phones' links.
    const auto fragment = url.find("#k=");
    const std::string key = fragment == std::string::npos ? std::string() : url.substr(fragment + 3);
    const std::string page_target = "/";

    // Older harnesses report every message on their standard output; read it
    // away, or a full pipe stops the server in the middle of the typing.
    std::jthread reports([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) server->read_line(std::chrono::milliseconds(100));
    });

    std::vector<double> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(request_page(port, page_target));

    std::vector<std::unique_ptr<testing::LinkPhone>> phone_sockets;
    for (std::size_t i = 0; i < phones; ++i) {
      auto& phone = *phone_sockets.emplace_back(std::make_unique<testing::LinkPhone>(port));
      if (!phone.link(key)) throw std::runtime_error("a phone's link did not open");
    }
    const auto frames = input_frames(text, message_chars);

    std::atomic<bool> typing{true};
    std::vector<double> during;
    std::string failure;
    std::thread pages([&] {
      try {
        while (typing && page_requests) during.push_back(request_page(port, page_target));
      } catch (const std::exception& ex) {
        failure = ex.what();
      }
    });
    const auto cpu_begin = process_cpu_seconds(server->pid());
    const auto begin = Clock::now();
    // The server stops reading while a phone has many messages waiting, so
    // the writes pace themselves to the typing.
    for (auto& phone : phone_sockets) {
      for (const auto& frame : frames) phone->send(frame);
    }
    // One phone after the other when typing is serialized; interleaved (and
    // so not exact) otherwise.
    std::string expected;
    for (std::size_t i = 0; i < phones; ++i) expected += text;
    const auto outcome = measure(target, expected, begin);
    const auto cpu_seconds = process_cpu_seconds(server->pid()) - cpu_begin;
    typing = false;
    pages.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    for (auto& phone : phone_sockets) phone->close();
    reports.request_stop();
    reports.join();
    server->write_line("quit");
    server->stop(std::chrono::milliseconds(5000));

    report_latency("idle", idle);
    report_latency("while typing", during);
    const double rate = outcome.seconds > 0 ? static_cast<double>(outcome.received) / outcome.seconds : 0;
    std::printf("typing           %6zu/%zu chars in %.2f s, %.0f chars/s, %s\n", outcome.received, chars * phones,
                outcome.seconds, rate, outcome.exact ? "exact" : "NOT exact");
    std::printf("server CPU       %.2f us per character, %zu-character messages\n",
                outcome.received > 0 ? cpu_seconds * 1e6 / static_cast<double>(outcome.received) : 0.0,
                message_chars == 0 ? chars : message_chars);
  } catch (const std::exception& ex) {
    std::cerr << "benchmark failed: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
