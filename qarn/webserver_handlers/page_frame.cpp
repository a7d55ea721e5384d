#include "qarn/webserver_handlers/page_frame.h"

#include "qarn/webserver/web_escape.h"
#include "util/string.h"

namespace qarn {

void print_head(std::string &out, std::string_view title, std::string_view token)
{
	out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset='utf-8'>\n<title>";
	out += html_escape(title);
	out += "</title>\n<link rel='stylesheet' href='/css/foundation.css'>\n<script>\nvar qarnToken = \"";
	out += js_escape(token);
	out += "\";\n"
	       "function AJAXPost(url, body) {\n"
	       "  var r = new XMLHttpRequest();\n"
	       "  r.open('POST', url, true);\n"
	       "  r.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');\n"
	       "  r.setRequestHeader('X-Qarn-Token', qarnToken);\n"
	       "  r.onload = function() { if (r.status == 200 && body.indexOf('no_reload') < 0) location.reload(); };\n"
	       "  r.send(body);\n"
	       "  return false;\n"
	       "}\n"
	       "function AJAXPostCMD(id) {\n"
	       "  var f = document.getElementById(id), parts = [];\n"
	       "  for (var i = 0; i < f.elements.length; i++) {\n"
	       "    var e = f.elements[i];\n"
	       "    if (!e.name) continue;\n"
	       "    var v = e.type == 'checkbox' ? (e.checked ? 'on' : 'off') : e.value;\n"
	       "    parts.push(encodeURIComponent(e.name) + '=' + encodeURIComponent(v));\n"
	       "  }\n"
	       "  return AJAXPost('/cmd.json', parts.join('&'));\n"
	       "}\n"
	       "</script>\n</head>\n<body>\n";
}

void print_tail(std::string &out)
{
	out += "</body>\n</html>\n";
}

} // namespace qarn
