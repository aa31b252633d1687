// The service's configuration record, loaded once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "chainmonitoring/config.h"
#include "errors/error.h"
#include "logging/config.h"

namespace kestrel::service {

struct ServiceConfig {
  int64_t Port = 0;  // port: TCP port of the health HTTP server; 1 or more
  // address: where the health HTTP server listens: empty for all interfaces,
  // an IPv4 or IPv6 literal (127.0.0.1, ::1) or a host name.
  std::string Address;
};

template <typename V>
void VisitFields(ServiceConfig& r, V& v) {
  v("port", r.Port);
  v("address", r.Address);
}

// out_tls: how an https out_endpoint is verified and whom kestrel shows itself as.
struct TlsConfig {
  std::string CaFile;              // ca_file: CAs that verify the receiver; empty: the system's store
  std::string CertFile;            // cert_file: client certificate for mutual TLS, with key_file
  std::string KeyFile;             // key_file
  std::string ServerName;          // server_name: checked and sent as SNI; empty: the URL's host
  bool InsecureSkipVerify = false;  // insecure_skip_verify: no verification at all

  bool Empty() const { return CaFile.empty() && CertFile.empty() && KeyFile.empty() && ServerName.empty() && !InsecureSkipVerify; }
};

template <typename V>
void VisitFields(TlsConfig& r, V& v) {
  v("ca_file", r.CaFile);
  v("cert_file", r.CertFile);
  v("key_file", r.KeyFile);
  v("server_name", r.ServerName);
  v("insecure_skip_verify", r.InsecureSkipVerify);
}

struct Config {
  logging::Config Logging;   // logging
  ServiceConfig Service;     // service
  // chainmonitoring: absent when no source names the section.
  std::optional<chainmonitoring::Config> ChainMonitoring;
  int64_t NvrSwvPort = 0;   // port_swv: UDP port of SWV frames
  int64_t NvrDiagPort = 0;  // port_diag: UDP port of DIAG frames
  int64_t Timeout = 0;      // timeout_in_seconds: silence after which a feed is offline
  int64_t HoldDown = 0;     // hold_down_in_seconds: minimum gap between accepted frames; 0 is off
  std::string Endpoint;     // out_endpoint: URL that receives every status document
  TlsConfig OutTls;         // out_tls: for an https out_endpoint

  // The two spans in whole seconds as durations, saturated at the largest
  // (or smallest) duration instead of overflowing.
  std::chrono::nanoseconds TimeoutSpan() const;
  std::chrono::nanoseconds HoldDownSpan() const;

  // Checks what the service cannot start with: service.port below 1
  // ("serivce port required"), and a service.address that is neither empty,
  // nor an IP literal, nor a host name (a port, brackets, spaces...).
  Error Validate() const;
};

template <typename V>
void VisitFields(Config& r, V& v) {
  v("logging", r.Logging);
  v("service", r.Service);
  v("chainmonitoring", r.ChainMonitoring);
  v("port_swv", r.NvrSwvPort);
  v("port_diag", r.NvrDiagPort);
  v("timeout_in_seconds", r.Timeout);
  v("hold_down_in_seconds", r.HoldDown);
  v("out_endpoint", r.Endpoint);
  v("out_tls", r.OutTls);
}

}  // namespace kestrel::service
