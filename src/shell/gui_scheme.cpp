// The app:// scheme: the embedded page files, the document for any other path.
#include <string>
#include <utility>

#include <wx/datetime.h>
#include <wx/filesys.h>
#include <wx/mstream.h>

#include "shell/gui.h"
#include "shell/page_assets.h"

namespace quillaven {

namespace {

// wxMemoryInputStream reads from a buffer it does not own; this one carries
// its buffer with it, for as long as the web view holds the stream.
struct BodyHolder {
  std::string body;
};

struct OwningMemoryStream : private BodyHolder, public wxMemoryInputStream {
  explicit OwningMemoryStream(std::string bytes)
      : BodyHolder{std::move(bytes)}, wxMemoryInputStream(body.data(), body.size()) {}
};

struct PageSchemeHandler : wxWebViewHandler {
  PageSchemeHandler() : wxWebViewHandler(kPageScheme) {}

  wxFSFile* GetFile(const wxString& uri) override {
    auto response = serve_page_path(page_path_from_url(uri.utf8_string()));
    if (!response) return nullptr;
    const wxString mime = wxString::FromUTF8(response->mime_type);
    return new wxFSFile(new OwningMemoryStream(std::move(response->body)), uri, mime, wxEmptyString,
                        wxDateTime::Now());
  }
};

}  // namespace

wxSharedPtr<wxWebViewHandler> make_page_scheme_handler() {
  return wxSharedPtr<wxWebViewHandler>(new PageSchemeHandler);
}

}  // namespace quillaven
