/*
 * Builds the answers the test server sends: JSON or plain text bodies, and Status objects wrapped
 * so that the HTTP status equals the code in the body.
 */
#include "Answer.hpp"

namespace kelpforge::testsupport::apiserver {

Answer Answer::json(int status, const Json& body) {
    Answer answer;
    answer.status = status;
    answer.body = body.dump();
    return answer;
}

Answer Answer::text(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = "text/plain; charset=utf-8";
    return answer;
}

// Json keeps members in the order they are assigned here. An empty message or reason leaves its
// member out. Codes below 400 count as success, so 200 gives "Success" and 404 gives "Failure".
Json statusObject(int code, const std::string& reason, const std::string& message,
                  const Json& details) {
    Json status = Json::object();
    status["kind"] = "Status";
    status["apiVersion"] = "v1";
    status["metadata"] = Json::object();
    status["status"] = code < 400 ? "Success" : "Failure";
    if (!message.empty()) {
        status["message"] = message;
    }
    if (!reason.empty()) {
        status["reason"] = reason;
    }
    if (!details.is_null()) {
        status["details"] = details;
    }
    status["code"] = code;
    return status;
}

Answer statusAnswer(int code, const std::string& reason, const std::string& message,
                    const Json& details) {
    return Answer::json(code, statusObject(code, reason, message, details));
}

} // namespace kelpforge::testsupport::apiserver
