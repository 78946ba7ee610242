/*
 * Asks a web service for component versions: the requests are written as one XML document, posted
 * with a limited number of attempts, and the XML reply is matched back to the requests.
 * PostVersionRecords drives this through WriteVersionXml and ParseVersionReply, with a new
 * VersionPost for each attempt. The output parameters of those two are written only on success.
 * WebVersionService wraps these functions and the text download behind the object that
 * UseWebVersionService installs.
 */
#include "Installer/Source/Engine/VersionService/VersionService.h"

#include <expat.h>

#include <cstdint>
#include <memory>

#include "Installer/Source/Product/Blueprints/Blueprints.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"

namespace Kestrune::Installer::Version {
namespace {

constexpr std::size_t InitialReplyCapacity = 4096;

// The post of one attempt, its reply held to the service's limit.
class VersionPost : public HttpPostCallback {
 public:
  VersionPost(std::string body, int timeout) : HttpPostCallback(std::move(body), InitialReplyCapacity) {
    SetTimeout(timeout);
  }

  // Returning false refuses the block before it is stored, so an oversized reply is not collected
  // first and rejected later.
  bool OnData(const void* bytes, int count) override {
    const std::size_t received = static_cast<std::size_t>(GetReceivedBytes());
    // Compares with the room left instead of adding the sizes, which could overflow. With 10 bytes
    // of room a block of 10 passes and one of 11 is refused.
    if (count > 0 && static_cast<std::size_t>(count) > MaximumVersionReplyBytes - received) return false;
    return HttpPostCallback::OnData(bytes, count);
  }
};

struct ReplyReader {
  XML_Parser parser;
  std::vector<ComponentRecord> unanswered;
  VersionReplies results;
  std::string program;
  const ComponentRecord* current = nullptr;  // a key of `results`
  bool entityDeclared = false;

  // Finds the first open request with this program and component and moves it from `unanswered` to
  // `results` with an empty text, so it counts as answered even if no text follows. A record
  // nobody asked for leaves `current` null, and its text is dropped.
  void Answer(const char* component) {
    const FourCharCode programCode = FourCharCode::FromString(program);
    for (auto request = unanswered.begin(); request != unanswered.end(); ++request) {
      if (request->Program() == programCode && request->Component().Equals(component)) {
        current = &results.emplace(*request, std::string()).first->first;
        unanswered.erase(request);
        return;
      }
    }
  }

  static void Start(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<ReplyReader*>(user);
    if (std::string_view(name) != "record") return;
    // Attributes arrive as name and value pairs ended by a null, hence the step of two. A
    // component is looked up only once the program is known, so program has to come before
    // component in the element.
    for (; attributes[0] != nullptr; attributes += 2) {
      const std::string_view attribute(attributes[0]);
      if (attribute == "program") {
        reader->program = attributes[1];
      } else if (attribute == "component" && !reader->program.empty()) {
        reader->Answer(attributes[1]);
      }
    }
  }
  static void End(void* user, const XML_Char* name) {
    if (std::string_view(name) != "record") return;
    auto* reader = static_cast<ReplyReader*>(user);
    // Cleared so that the next record cannot inherit this one's program or have its text filed
    // under this request.
    reader->program.clear();
    reader->current = nullptr;
  }
  static void Text(void* user, const XML_Char* text, int length) {
    auto* reader = static_cast<ReplyReader*>(user);
    // Skips text outside an answered record, and pieces that begin with a line break, such as the
    // layout between elements.
    if (reader->current == nullptr || length <= 0 || text[0] == '\r' || text[0] == '\n') return;
    reader->results[*reader->current].assign(text, static_cast<std::size_t>(length));
  }
  // An entity can make a small reply expand without bound.
  static void EntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* reader = static_cast<ReplyReader*>(user);
    reader->entityDeclared = true;
    // XML_FALSE makes the stop final rather than a pause, so XML_Parse reports an error.
    XML_StopParser(reader->parser, XML_FALSE);
  }
};

// A time-out can show in either place: in the wait for the request or in the download's own
// result.
bool TimedOut(VersionPost& post) { return post.WaitTimedOut() || post.GetResult() == URL::DownloadTimedOut; }

}  // namespace

bool WriteVersionXml(std::string_view programCode, const std::vector<ComponentRecord>& requests,
                     std::string* document) {
  std::string text = "<version program=\"" + EscapeXml(programCode) + "\">";
  // The limit applies to each element after escaping, not to the whole document. The opening
  // element has 20 fixed characters, so a four-letter code that needs no escaping makes 24 bytes.
  if (text.size() > MaximumRequestElementBytes) return false;
  for (const ComponentRecord& request : requests) {
    const std::string element = "<record program=\"" + EscapeXml(request.Program().ToString()) + "\" component=\"" +
                                EscapeXml(request.Component().ToString()) + "\" version=\"" +
                                EscapeXml(request.VersionText()) + "\" />";
    // One element that is too long fails the whole document; no record is left out silently.
    if (element.size() > MaximumRequestElementBytes) return false;
    text += element;
  }
  *document = text + "</version>";
  return true;
}

bool ParseVersionReply(std::string_view reply, const std::vector<ComponentRecord>& requests, VersionReplies* results) {
  // Checked before parsing, which also bounds the size that is cast to int for XML_Parse below.
  if (reply.size() > MaximumVersionReplyBytes) return false;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                       XML_ParserFree);
  if (parser == nullptr) return false;
  // The reader gets its own copy of the requests, because matching removes entries from it.
  ReplyReader reader{parser.get(), requests, {}, {}};
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), ReplyReader::Start, ReplyReader::End);
  XML_SetCharacterDataHandler(parser.get(), ReplyReader::Text);
  XML_SetEntityDeclHandler(parser.get(), ReplyReader::EntityDeclaration);
  const bool parsed = XML_Parse(parser.get(), reply.data(), static_cast<int>(reply.size()), XML_TRUE) == XML_STATUS_OK;
  // The flag is tested as well, so a reply that declares an entity is refused whatever the parser
  // returned.
  if (!parsed || reader.entityDeclared) return false;
  *results = std::move(reader.results);
  return true;
}

bool PostVersionRecords(const std::string& url, std::string_view programCode,
                        const std::vector<ComponentRecord>& requests, VersionReplies* results,
                        int firstTimeoutMilliseconds) {
  std::string document;
  if (!WriteVersionXml(programCode, requests, &document)) return false;
  // Doubles only after an attempt that timed out: 5000 would become 10000 and then 20000. Other
  // failures are tried again with the same time-out.
  int timeout = firstTimeoutMilliseconds;
  for (int attempt = 0; attempt < VersionPostAttempts; ++attempt) {
    // A fresh callback per attempt: an attempt is judged only by what its own request stored.
    VersionPost post(document, timeout);
    if (URL::DownloadURL(url.c_str(), &post)) {
      // DownloadURL returned after Wait, which cancels a request past its time-out and waits for its end.
      if (post.GetResult() == URL::DownloadOk) {
        // The first completed download decides. An empty reply is a success that leaves `results`
        // as it was, while a reply that cannot be parsed fails without another attempt.
        return post.GetReply().empty() || ParseVersionReply(post.GetReply(), requests, results);
      }
      if (TimedOut(post)) timeout *= 2;
    }
  }
  return false;
}

bool WebVersionService::PostVersionRecords(const std::string& address, const std::vector<ComponentRecord>& records,
                                           VersionReplies* replies) {
  // The namespace is spelled out because the plain name would find this member function instead of
  // the free one.
  return Version::PostVersionRecords(address, GetProductProgramCode(GameProduct).ToString(), records, replies,
                                     firstTimeout_);
}

bool WebVersionService::DownloadText(const std::string& address, std::string* text) {
  return DownloadConfigurationText(address, text);
}

void UseWebVersionService() {
  // Created on the first call and kept until the program ends, so the pointer handed over stays
  // valid. Further calls install the same object again.
  static WebVersionService service;
  SetVersionService(&service);
}

}  // namespace Kestrune::Installer::Version
