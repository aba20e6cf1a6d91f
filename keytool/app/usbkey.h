// The main window's model of the inserted key.
#pragma once

#include <map>
#include <string>

class ZORVUsbKey {
  public:
    bool isPlugin() const { return isPlugin_; }
    void setIsPlugin(bool present) { isPlugin_ = present; }
    const std::string& keySN() const { return keySN_; }
    void setKeySN(std::string serial) { keySN_ = std::move(serial); }
    // Certificate common names under the dense keys 0, 1, ... in reading order.
    const std::map<int, std::string>& certList() const { return certList_; }
    void setCertList(std::map<int, std::string> names) { certList_ = std::move(names); }

    void resetKeyInfo() {
        isPlugin_ = false;
        keySN_.clear();
        certList_.clear();
    }

  private:
    bool isPlugin_ = false;
    std::string keySN_;
    std::map<int, std::string> certList_;
};
