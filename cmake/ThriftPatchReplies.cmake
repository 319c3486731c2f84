# Run with -P after the Thrift compiler: makes the generated clients refuse a
# reply of the wrong message type or method name as invalid data instead of
# reading the bytes that follow on the connection as the result. The plain
# client then leaves the connection to its owner to reopen; the concurrent
# client marks the connection dead for every caller (the throw happens before
# the sentry is committed). Fails when the generator's text has changed.
#   cmake -DFILE=<service>.cpp -P ThriftPatchReplies.cmake
file(READ "${FILE}" text)
set(throw_invalid "throw ::apache::thrift::protocol::TProtocolException(::apache::thrift::protocol::TProtocolException::INVALID_DATA);")

# Message type other than reply (both clients).
foreach(indent "  " "      ")
  set(old "${indent}if (mtype != ::apache::thrift::protocol::T_REPLY) {\n${indent}  iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n${indent}  iprot_->readMessageEnd();\n${indent}  iprot_->getTransport()->readEnd();\n${indent}}")
  set(new "${indent}if (mtype != ::apache::thrift::protocol::T_REPLY) {\n${indent}  iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n${indent}  iprot_->readMessageEnd();\n${indent}  iprot_->getTransport()->readEnd();\n${indent}  ${throw_invalid}\n${indent}}")
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "ThriftPatchReplies: reply-type check not found in ${FILE}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
endforeach()

# Method name of another method (the plain client; the concurrent one throws already).
string(REGEX REPLACE
  "(\n  if \\(fname\\.compare\\(\"[A-Za-z]+\"\\) != 0\\) {\n    iprot_->skip\\(::apache::thrift::protocol::T_STRUCT\\);\n    iprot_->readMessageEnd\\(\\);\n    iprot_->getTransport\\(\\)->readEnd\\(\\);\n)(  })"
  "\\1    ${throw_invalid}\n\\2" patched "${text}")
if(patched STREQUAL text)
  message(FATAL_ERROR "ThriftPatchReplies: method-name check not found in ${FILE}")
endif()
file(WRITE "${FILE}" "${patched}")
