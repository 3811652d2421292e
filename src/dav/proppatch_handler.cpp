#include "dav/change_check.h"
#include "dav/dav_reply.h"
#include "dav/dav_request.h"
#include "dav/dav_requests.h"
#include "dav/dav_write.h"
#include "dav/href.h"
#include "dav/proppatch.h"
#include "dav/xml_reader.h"

namespace dav {

// PROPPATCH (RFC 4918 9.2): the body's sets and removes of dead properties, all or none, after
// the If header and the lock rule; a 207 multistatus of each property's status.
void davProppatch(DavRequest& q) {
  DavWrite reply(q, "dav-proppatch", q.Path);
  auto body = readXmlBody(q.R.Body);
  if (!body) return reply.badBody(body.error());
  auto asked = parseProppatch(*body);
  if (!asked) return reply.refuse(400, asked.error().Text);
  auto session = q.api().Sessions.acquire(q.Who.Folder);
  if (!session) return reply.failed(session.error());
  auto tree = treeOf(**session);
  if (!tree) return reply.failed(tree.error());
  auto real = (*session)->resolve(q.Path);
  if (!real) return reply.failed(real.error());
  auto looked = (*session)->lookUp(*real);
  if (!looked && looked.error().Kind != ErrorKind::Status) return reply.failed(looked.error());
  if (!mayChange(q, reply, **session, *tree, {{q.Path, {}}})) return;
  const bool collection = looked && looked->Stat.IsDir;
  auto answer = propPatch(q.D.Properties, tree->key(q.Path), hrefFor(q.D.Prefix, q.Path, collection),
                          looked.has_value(), asked->Changes);
  if (!answer) return reply.refuse(500, "The properties could not be changed: " + answer.error().Text);
  if (answer->Body.empty()) {
    q.W.header().set("Content-Length", "0");
    q.W.writeHeader(answer->Status);
  } else {
    writeXml(q.W, answer->Status, answer->Body);
  }
  reply.wrote(answer->Status);
}

}  // namespace dav
