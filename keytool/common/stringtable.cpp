// The app's user-interface texts, in index order.
#include "keytool/common/stringtable.h"

#include <array>

namespace {

const std::array<const char*, ZORVVOKTLangeUse::kCount> kTexts = {
    "澄川银行安钥盾",                                                                                  // 0
    "关于 澄川银行安钥盾",                                                                             // 1
    "退出 澄川银行安钥盾",                                                                             // 2
    "刷新",                                                                                            // 3
    "系统检测",                                                                                        // 4
    "修改安钥盾密码",                                                                                  // 5
    "显示证书",                                                                                        // 6
    "快捷登录设置",                                                                                    // 7
    "关于",                                                                                            // 8
    "证书",                                                                                            // 9
    "安钥盾状态",                                                                                      // 10
    "系统检测",                                                                                        // 11
    "状态",                                                                                            // 12
    "确   定",                                                                                         // 13
    "操作系统版本",                                                                                    // 14
    "安钥盾连接",                                                                                      // 15
    "安钥盾文件结构",                                                                                  // 16
    "安钥盾密码是否已锁",                                                                              // 17
    "安钥盾序列号",                                                                                    // 18
    "失败",                                                                                            // 19
    "成功",                                                                                            // 20
    "不完整",                                                                                          // 21
    "完整",                                                                                            // 22
    "不可读",                                                                                          // 23
    "可读",                                                                                            // 24
    "锁定",                                                                                            // 25
    "正常",                                                                                            // 26
    "软件驱动安装",                                                                                    // 27
    "损坏",                                                                                            // 28
    "1.0.1.21",                                                                                        // 29
    "快捷登录设置",                                                                                    // 30
    "        您插入安钥盾后只需输入登录密码即可快捷登录澄川银行网上银行。",                            // 31
    "开通状态：",                                                                                      // 32
    "开通",                                                                                            // 33
    "关闭",                                                                                            // 34
    "取   消",                                                                                         // 35
    "修改安钥盾密码",                                                                                  // 36
    "        安钥盾密码长度为8-20字符，必须为数字与字母的组合，区分大小写。",                          // 37
    "原密码（8-20位）：",                                                                              // 38
    "新密码（8-20位）：",                                                                              // 39
    "确认新密码（8-20位）：",                                                                          // 40
    "澄川银行安钥盾",                                                                                  // 41
    "设置快捷登录成功",                                                                                // 42
    "设置快捷登录失败",                                                                                // 43
    "旧密码不能为空",                                                                                  // 44
    "旧密码长度不正确",                                                                                // 45
    "旧密码必须是数字或字母或数字字母的组合",                                                          // 46
    "新密码不能为空",                                                                                  // 47
    "新密码长度不正确",                                                                                // 48
    "新密码必须是数字或字母或数字字母的组合",                                                          // 49
    "新密码不能与旧密码相同",                                                                          // 50
    "安钥盾密码过于简单，请重新输入。",                                                                // 51
    "两次输入的新密码不一致，请重新输入。",                                                            // 52
    "取消操作",                                                                                        // 53
    "操作超时",                                                                                        // 54
    "安钥盾密码错误，请重新输入。\r\n再输错%d次，安钥盾将被锁定。",                                    // 55
    "安钥盾密码错误，请重新输入。",                                                                    // 56
    "安钥盾密码连续输错10次已被锁定，需到网点进行更换。",                                              // 57
    "修改安钥盾密码成功，请牢记！\r\n安钥盾密码若连续输错10次将会被锁定，需到网点进行更换。",          // 58
    "安钥盾密码修改失败，请重试！",                                                                    // 59
    "       欢迎使用澄川银行安钥盾，请设置安钥盾密码并牢记。",                                         // 60
    "        安钥盾密码长度为8-20位字符，必须为数字与字母的组合，区分大小写。",                        // 61
    "安钥盾密码（8-20位）：",                                                                          // 62
    "请确认密码（8-20位）：",                                                                          // 63
    "设置安钥盾密码取消。",                                                                            // 64
    "安钥盾密码设置成功，请牢记！\r\n安钥盾密码若连续输错10次将会被锁定，需到网点进行更换。",          // 65
    "修改安钥盾密码",                                                                                  // 66
    "您将要修改安钥盾密码\r\n•点击“确认”按键将进行安钥盾密码的修改；\r\n•点击“取消”将撤销此次操作。",  // 67
    "“确认”",                                                                                          // 68
    "“取消”",                                                                                          // 69
    // 70
    "尊敬的客户：由于您还有%"
    "d次尝试输入安钥盾密码的机会，请确认您输入的安钥盾密码为正确密码！\r\n•如果正确请点击安钥盾的“确认”按键。"
    "\r\n•如有疑问请点击安钥盾的“取消”按键。",
    "两次输入的密码不一致，请重新输入。",                                                              // 71
    "安钥盾密码过于简单，请重新输入。",                                                                // 72
    "设置安钥盾密码",                                                                                  // 73
    "您将要设置安钥盾密码\r\n•点击“确认”按键将进行安钥盾密码的设置；\r\n•点击“取消”将撤销此次操作。",  // 74
    "证书信息",                                                                                        // 75
    "持有者",                                                                                          // 76
    "颁发者",                                                                                          // 77
    "起始日期",                                                                                        // 78
    "截止日期",                                                                                        // 79
    // The certificate window's field names and values.
    "主题名称",                  // 80 subject name heading
    "签发者名称",                // 81 issuer name heading
    "国家或地区",                // 82 name attribute: country
    "省/市/自治区",              // 83 name attribute: state or province
    "所在地",                    // 84 name attribute: locality
    "组织",                      // 85 name attribute: organization
    "组织单位",                  // 86 name attribute: organizational unit
    "常用名称",                  // 87 name attribute: common name
    "电子邮件地址",              // 88 name attribute and alternative name: email address
    "域组件",                    // 89 name attribute: domain component
    "版本",                      // 90 version
    "序列号",                    // 91 serial number
    "签名算法",                  // 92 signature algorithm
    "参数",                      // 93 algorithm parameters
    "有效期起始",                // 94 not valid before
    "有效期截止",                // 95 not valid after
    "公共密钥信息",              // 96 public key info heading
    "算法",                      // 97 public key algorithm
    "公共密钥",                  // 98 public key
    "指数",                      // 99 RSA exponent
    "密钥大小",                  // 100 key size
    "签名",                      // 101 signature
    "扩展",                      // 102 extension heading
    "关键",                      // 103 critical
    "是",                        // 104 yes
    "否",                        // 105 no
    "无",                        // 106 none
    "%1 字节：%2",               // 107 byte count, then the bytes
    "%1 位",                     // 108 bit count
    "指纹",                      // 109 fingerprints heading
    "SHA-256",                   // 110 SHA-256 fingerprint
    "SHA-1",                     // 111 SHA-1 fingerprint
    "用途",                      // 112 key usage bits
    "证书颁发机构",              // 113 basic constraints: certificate authority
    "路径长度约束",              // 114 basic constraints: path length
    "DNS 名称",                  // 115 alternative name: DNS name
    "IP 地址",                   // 116 alternative name: IP address
    "统一资源标识符",            // 117 alternative name and distribution point: URI
    "用途 #%1",                  // 118 extended key usage: purpose number
    "密钥标识符",                // 119 key identifier
    "数据",                      // 120 value of an extension shown as bytes
    "密钥用法",                  // 121 extension: key usage
    "基本约束",                  // 122 extension: basic constraints
    "主题备用名称",              // 123 extension: subject alternative name
    "扩展密钥用法",              // 124 extension: extended key usage
    "主题密钥标识符",            // 125 extension: subject key identifier
    "颁发机构密钥标识符",        // 126 extension: authority key identifier
    "CRL 分发点",                // 127 extension: CRL distribution points
    "数字签名",                  // 128 key usage: digital signature
    "不可否认",                  // 129 key usage: non-repudiation
    "密钥加密",                  // 130 key usage: key encipherment
    "数据加密",                  // 131 key usage: data encipherment
    "密钥协商",                  // 132 key usage: key agreement
    "证书签名",                  // 133 key usage: certificate signing
    "CRL 签名",                  // 134 key usage: CRL signing
    "仅加密",                    // 135 key usage: encipher only
    "仅解密",                    // 136 key usage: decipher only
    "服务器身份验证",            // 137 purpose: server authentication
    "客户端身份验证",            // 138 purpose: client authentication
    "代码签名",                  // 139 purpose: code signing
    "电子邮件保护",              // 140 purpose: email protection
    "时间戳",                    // 141 purpose: time stamping
    "OCSP 签名",                 // 142 purpose: OCSP signing
    "任何扩展密钥用法",          // 143 purpose: any
    "RSA 加密",                  // 144 algorithm: rsaEncryption
    "带 RSA 加密的 MD2",         // 145 algorithm: md2WithRSAEncryption
    "带 RSA 加密的 MD5",         // 146 algorithm: md5WithRSAEncryption
    "带 RSA 加密的 SHA-1",       // 147 algorithm: sha1WithRSAEncryption
    "带 RSA 加密的 SHA-256",     // 148 algorithm: sha256WithRSAEncryption
    "带 RSA 加密的 SHA-384",     // 149 algorithm: sha384WithRSAEncryption
    "带 RSA 加密的 SHA-512",     // 150 algorithm: sha512WithRSAEncryption
    "带 RSA 加密的 SHA-224",     // 151 algorithm: sha224WithRSAEncryption
    "RSASSA-PSS",                // 152 algorithm: RSASSA-PSS
    "椭圆曲线公钥",              // 153 algorithm: id-ecPublicKey
    "带 SHA-256 的 ECDSA 签名",  // 154 algorithm: ecdsa-with-SHA256
    "带 SHA-384 的 ECDSA 签名",  // 155 algorithm: ecdsa-with-SHA384
    "SM2 椭圆曲线公钥",          // 156 algorithm: SM2 public key
    "带 SM3 的 SM2 签名",        // 157 algorithm: SM2 signature with SM3
    "详细信息",                  // 158 details heading: version, serial, algorithm, validity, signature
    // Messages of the app's own besides the windows' entries 0 to 79.
    "安钥盾正被其他程序使用，请稍后重试。",  // 159 the key is busy: another program holds it
    "安钥盾密码不是出厂密码，请点击“修改安钥盾密码”，输入当前密码进行修改。\r\n"
    "再输错%d次，安钥盾将被锁定。",      // 160 first use: the factory PIN was refused, tries left
    "安钥盾已拔出，安钥盾密码未设置。",  // 161 first use: the key was pulled out before the PIN was set
};

}  // namespace

ZORVVOKTLangeUse& ZORVVOKTLangeUse::sharedLangeUse() {
    static ZORVVOKTLangeUse instance;  // made once, filled before it is handed out
    return instance;
}

ZORVVOKTLangeUse::ZORVVOKTLangeUse() {
    loadStrings();
}

void ZORVVOKTLangeUse::loadStrings() {
    QStringList strings;
    strings.reserve(kCount);
    for (const char* text : kTexts) {
        strings.append(QString::fromUtf8(text));
    }
    std::lock_guard<std::mutex> guard(lock_);
    strings_ = std::move(strings);
}

QString ZORVVOKTLangeUse::stringAtIndex(int index) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || index >= strings_.size()) {
        return {};
    }
    return strings_.at(index);
}
