// Test helper: the functions the protocol vectors were recorded with, in one
// function group, and a server carrying them on 127.0.0.1.
//
//   echo     answers its parameter record
//   get      answers parameter "v" unchanged
//   raise    raises with message "msg"
//   handled  sets the exception "<msg> (Exception)" itself
//   denied   refused by the group's before-check ("Invalid user credentials!")
//   types, nested, stream, dataset   answer the recorded fixed values
//   null     answers nothing (null)
//   sess     keeps "val" in the session; answers the session id and "val"
//   close    closes the session, answers true
//   big      answers "n" letters
//   part     answers "n" bytes as a byte stream, their memory taken from the
//            answer's charge first (with room for the code), as a file part is
//   signin   marks a user logged on in the session (the larger bounds apply), answers true
#pragma once

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtc/RtcCodec.h"
#include "platform/rtc/RtcFunctionGroup.h"
#include "platform/rtc/RtcHttpServer.h"
#include "platform/rtc/RtcTestVectors.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Unicode.h"

namespace twp::platform::rtc::nettest {

// The answer code recorded for request `request_code` in value_encodings.tsv.
inline std::string RecordedAnswer(const std::string& request_code) {
  std::ifstream in(std::string(TWP_VECTORS_DIR) + "/value_encodings.tsv");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(0, tab) == request_code) {
      return testing::FromHex(line.substr(line.rfind('\t') + 1));
    }
  }
  throw std::runtime_error("no recorded answer for " + request_code);
}

// Bytes from text with \xNN escapes (the probes' notation).
inline std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Replaces every run of exactly 32 upper-case hexadecimal characters (a session
// id) by "<id>".
inline std::string MaskSessionIds(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || (text[j] >= 'A' && text[j] <= 'F'))) ++j;
    if (j - i == 32) {
      out += "<id>";
    } else if (j > i) {
      out.append(text, i, j - i);
    } else {
      out.push_back(text[j++]);
    }
    i = j;
  }
  return out;
}

inline TRtcValue ParseOne(const std::string& code) {
  TRtcCodeReader reader(code);
  TRtcValue value;
  if (!reader.ReadNext(value)) throw std::runtime_error("bad code: " + reader.ErrorMessage());
  return value;
}

class TestFunctions {
 public:
  TestFunctions()
      : types_(RecordedAnswer("FC=types;RE=0;")),
        nested_(RecordedAnswer("FC=nested;RE=0;")),
        dataset_(RecordedAnswer("FC=dataset;RE=0;")) {
    group_.BeforeExecute = [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue&) {
      if (win::SameTextNoCase(param.FunctionName, "denied")) throw rtl::Exception("Invalid user credentials!");
    };
    Add("echo", [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
      result.setRecord(static_cast<const TRtcRecord&>(param).Copy());
    });
    Add("get", [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
      if (TRtcValue* v = param.Find("v")) result = std::move(*v);
    });
    Add("raise", [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue&) {
      throw rtl::Exception(param.asText("msg"));
    });
    Add("handled", [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
      try {
        throw rtl::Exception(param.asText("msg"));
      } catch (const rtl::Exception& e) {
        result.setNull();
        result.setException(e.Message() + " (" + e.ClassName() + ")");
      }
    });
    Add("denied", [](TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) { result.setBoolean(true); });
    Add("types", [this](TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) { result = ParseOne(types_); });
    Add("nested", [this](TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) { result = ParseOne(nested_); });
    Add("dataset", [this](TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) { result = ParseOne(dataset_); });
    Add("stream", [](TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue& result) {
      std::string bytes;
      for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(i * 0x11));
      result.setByteStream(bytes);
    });
    Add("null", [](TRtcRequestContext&, TRtcFunctionInfo&, TRtcValue&) {});
    Add("sess", [](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
      TRtcRecord& answer = result.newRecord();
      TRtcSession* session = sender.Session();
      if (session == nullptr) {
        answer.setString("id", "(none)");
        return;
      }
      answer.setString("id", session->ID());
      auto values = session->LockValues();
      if (!param.isNull("val")) values->setText("val", param.asText("val"));
      answer.setText("val", values->asText("val"));
    });
    Add("close", [](TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
      if (sender.Session() != nullptr) sender.Session()->Close();
      result.setBoolean(true);
    });
    Add("signin", [](TRtcRequestContext& sender, TRtcFunctionInfo&, TRtcValue& result) {
      sender.SetSessionLoggedOn(true);
      result.setBoolean(true);
    });
    Add("part", [](TRtcRequestContext& sender, TRtcFunctionInfo& param, TRtcValue& result) {
      const auto n = static_cast<std::size_t>(std::max(0, param.asInteger("n")));
      if (!sender.AnswerMemory().Take(n + kRtcCodeRoom)) throw rtl::Exception("no room");
      std::string bytes;
      bytes.reserve(n + kRtcCodeRoom);
      bytes.resize(n, 'p');
      result.setByteStream(std::move(bytes));
    });
    Add("big", [](TRtcRequestContext&, TRtcFunctionInfo& param, TRtcValue& result) {
      const int n = param.asInteger("n");
      std::string text(static_cast<std::size_t>(n > 0 ? n : 0), 'a');
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i + 1) % 26);
      result.setString(text);
    });
  }

  TRtcFunctionGroup& Group() { return group_; }

 private:
  void Add(const char* name, TRtcFunctionCallEvent handler) {
    functions_.push_back(std::make_unique<TRtcFunction>(name, std::move(handler)));
    functions_.back()->SetParentGroup(&group_);
  }

  TRtcFunctionGroup group_;
  std::vector<std::unique_ptr<TRtcFunction>> functions_;
  std::string types_, nested_, dataset_;
};

// Module settings of the two probe servers.
inline TRtcServerModuleSettings PlainModuleSettings(TRtcCompressLevel compression = TRtcCompressLevel::cFast) {
  TRtcServerModuleSettings s;
  s.EncryptionKey = 0;
  s.SecureKey.clear();
  s.ForceEncryption = false;
  s.Compression = compression;
  return s;
}

// A server on 127.0.0.1 (any free port) carrying the test functions at the module's path.
class TestServer {
 public:
  explicit TestServer(TRtcServerModuleSettings module_settings = {},
                      TRtcHttpServerSettings http_settings = DefaultHttpSettings())
      : module_(std::move(module_settings)), server_(http_settings) {
    module_.SetFunctionGroup(&functions_.Group());
    server_.AddHandler(module_);
    server_.Listen();
  }
  static TRtcHttpServerSettings DefaultHttpSettings() {
    TRtcHttpServerSettings s;
    s.ServerAddr = "127.0.0.1";
    s.ServerPort = 0;
    s.IoThreads = 2;
    s.Threads = 16;
    return s;
  }
  std::uint16_t Port() const { return server_.LocalPort(); }
  TRtcHttpServer& Server() { return server_; }
  TRtcServerModule& Module() { return module_; }

 private:
  // The server goes first: it calls into the module and the functions.
  TestFunctions functions_;
  TRtcServerModule module_;
  TRtcHttpServer server_;
};

}  // namespace twp::platform::rtc::nettest
