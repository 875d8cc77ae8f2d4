'use strict';
// Kiv's interface: the main window's eight pages and the voice bar. The page
// talks to the program only through named commands and three events.
(function kiv() {
  const api = window.__KIV__;
  const native = !!(api && typeof api.invoke === 'function');
  const barMode = new URLSearchParams(location.search).has('bar');

  // Fire-and-forget stage reports; the program records them only in its
  // self-test modes.
  function report(stage) {
    if (!native) return;
    try {
      api.invoke('report_frontend_state', { stage: String(stage) }).catch(() => {});
    } catch (e) { /* the report is best effort */ }
  }
  report('script-start');
  window.addEventListener('error', (ev) => report(`initial-error:${ev && ev.message}`));
  window.addEventListener('unhandledrejection', (ev) => report(`initial-promise:${ev && ev.reason}`));

  // ---- word tables ------------------------------------------------------
  const words = {
    zh: {
      home: '开始', guide: '使用指南', habits: '表达习惯', history: '历史',
      dictionary: '词典', models: '模型连接', settings: '设置', about: '关于',
      appearance: '外观', system: '跟随系统', light: '浅色', dark: '深色',
      notConnected: '等待模型连接', needsPermissions: '请完成权限', setupKeys: '快捷键待检查',
      thinking: '思考中', listening: '聆听中', browser: '浏览器预览，实际录音需打开Kiv应用。',
      intro: '让表达，越来越像你。',
      introText: '说出你的想法，Kiv 帮你整理成可以直接使用的文字。通过你的明确反馈，逐步熟悉不同场景下的表达习惯。',
      start: '开始录音', stop: '结束录音',
      shortcutTip: '在目标输入框按快捷键开始，说完再按一次。',
      result: '本次结果', resultEmpty: '你的下一次表达，从这里开始。',
      failed: '处理失败', failureHint: '请查看原因后重新录音；已识别的文字会保留在下方。',
      unrefined: '文字整理未完成，以下保留原始识别。',
      enableAutoInput: '后续录音自动输入', autoInputEnabled: '已开启。下次录音会在目标校验通过后自动输入。',
      source: '原始识别', revision: '偏好更新', feedbackText: '这次排版，你更喜欢哪种？',
      paragraph: '自然段', numbered: '编号分项', once: '仅本次，不学习',
      feedbackSaved: '已记录。这次选择已形成当前场景的排版偏好，可随时撤销或清空。',
      ruleApplied: '偏好已更新，将从下一次输入开始生效。',
      done: '完成', feedbackDone: '此结果已记录学习反馈。',
      copy: '复制结果', copied: '已复制',
      setupTitle: '开始前的准备', setupWelcome: '欢迎使用 Kiv', setupIntro: '完成下面三步，即可开始。可随时在设置中更改。',
      setupOne: '1. 选择处理方式', setupTwo: '2. 授予权限', setupThree: '3. 选择输入方式',
      setupChoose: '开通体验或连接自有模型', setupFinish: '完成设置',
      setupFinishHint: '先连接模型并授权麦克风。快捷键和跨应用输入权限可在设置中检查。', setupDone: '首次设置已完成',
      dictate: '直接说', selection: '选中再说', translate: '局部翻译',
      dictateText: '在输入框按主快捷键开始说话，说完再按一次，整理好的文字会输入到光标处。',
      selectionText: '先选中一段文字，再按主快捷键说出问题或修改要求。',
      translateText: '录音时按翻译快捷键标记需要翻译的片段，其余内容保持原语言。',
      translationActive: '翻译中', manualStopNeeded: '请按快捷键结束', endingSoon: '即将结束', secondsUnit: '秒',
      guideIntro: '无需手动选择整理模式。下面的动画只演示操作，不录音、不发送请求。',
      play: '播放演示', pause: '暂停', previous: '上一步', next: '下一步', replay: '重新播放',
      demoHint: '可随时暂停，或点击步骤逐步查看。',
      demoWindow: '目标应用 · 演示', demoSpeaking: '你说的话',
      demoSteps: ['放好光标', '开始说话', '结束录音', '等待整理', '检查结果'],
      selectionSteps: ['选中文字', '直接说修改要求', '结束录音', '等待处理', '查看处理结果'],
      translationSteps: ['开始录音', '先说原语言', '开启翻译片段', '说出需要翻译的话', '关闭翻译并继续说', '结束录音', '检查分段结果'],
      selectionNote: '划词处理只作用于选中的文字；提问的回答显示在声浪上方，不会自动发送。',
      translationNote: '录音中按一次翻译快捷键开启翻译片段，再按一次关闭。',
      habitsIntro: 'Kiv 只根据你的明确反馈学习排版偏好，可随时撤销或清空。',
      learn: '学习排版偏好', learnDesc: '根据你在结果下方的选择，记录各场景的排版偏好。',
      personal: '个性化整理', personalDesc: '整理文字时应用已学到的偏好。',
      noRules: '还没有学到的偏好。\n在结果下方选择排版后，这里会出现记录。',
      evidence: '次确认', revisionHelp: '每次确认的偏好都会更新版本号；撤销会回到上一次变更之前。',
      undo: '撤销上一次变更', forget: '清空偏好',
      forgetConfirm: '清空全部偏好、候选和证据？此操作无法撤销。',
      historyIntro: '仅保留最近7天、最多200条文字结果。录音在本次处理后释放，不写入历史。',
      clear: '清空历史', clearConfirm: '清空文字历史？学习偏好仍会保留。', historyEmpty: '还没有输入记录。',
      dictionaryIntro: '添加经常使用的专有名词，帮助模型保留准确拼写。通用版本不预置个人术语。',
      dictionaryHow: '如何使用词典',
      dictionaryStep1: '1. 每行填写一个常用的名称或术语。',
      dictionaryStep2: '2. 点击保存，之后的每次请求都会带上这些词条。',
      dictionaryStep3: '3. 识别和整理时，模型会参考这些写法。',
      dictionaryExample: '格式示例',
      dictionaryLimits: '词条只是拼写提示，不保证每次都被采用；请不要填写密码等敏感信息。',
      dictionaryLabel: '每行一个词条', dictionaryEmpty: '每行一个词条，例如 Kiv', dictionaryCount: '个词条',
      dictionaryHint: '最多100条。词条会随本次请求发送给你选择的模型。',
      dictionaryTransfer: '导入与导出', dictionaryImport: '导入词典', dictionaryExport: '导出词典',
      dictionaryTransferHint: '支持 TXT（每行一词）或 JSON；导入合并去重，导出仅含已保存词条。',
      dictionarySaveFirst: '请先保存当前词典编辑，再导入或导出。',
      dictionaryImported: '导入完成，新增词条：', dictionaryExported: '词典已导出。',
      save: '保存', saved: '已保存',
      modelsIntro: '分别连接语音识别和文字整理服务。可以使用本地部署或兼容协议的云端服务。',
      trialTitle: '默认体验服务', trialProvisioned: '本设备已开通', trialUnprovisioned: '本设备尚未开通',
      trialDisclosure: '体验服务用于在配置自有服务前测试 Kiv 的功能。音频、待整理文字与本次词典会发送至 Kiv 的体验服务器处理。共享服务无法保证响应速度；繁忙时请求会排队，输出可能变慢。为获得更稳定的响应和更好的效果，建议配置自有云端服务或本地模型。',
      enrollPrivacy: '数据处理说明',
      enrollDetails: '开通只提交随机安装标识与同意版本，不读取硬件编号。使用体验时，录音、当前文字、词典和本次处理所需偏好会通过 HTTPS 发送至 Kiv 服务器；选区操作会发送所选文字。服务临时处理，不保存录音或文字正文，不用于训练；运维日志不含正文。设备凭据仅存本机钥匙串，服务保存凭据摘要、撤销状态及请求计数；历史开通记录中的旧网络摘要按保留周期清理。自有连接直接访问你配置的服务，受其隐私政策约束。',
      enrollConsent: '我已阅读并同意体验服务数据处理说明',
      enrollTitle: '免费开通体验', enrolling: '正在开通…', enrollSuccess: '体验已开通',
      customSource: '自有模型', trialSource: '默认体验',
      trialEnable: '使用默认体验', trialEnableHint: '未配置自有连接的阶段使用体验服务；已有连接始终优先。',
      trialCheck: '检测服务', trialTest: '测试整理',
      trialChecking: '正在检测服务…', trialFailed: '检测失败', trialUnused: '尚未检测服务',
      trialAvailable: '服务可连接', trialUnlimited: '免费共享 · 不设到期或每日额度',
      trialRemaining: '今日剩余请求', trialExpires: '体验到期',
      trialCheckHint: '检测服务不发送录音；测试整理只发送一条固定改口例句。',
      ownConnections: '自有模型', ownConnectionsHint: '可以只替换语音识别或文字整理。自有连接出错时会明确提示，不自动切回体验。',
      asr: '语音识别', llm: '文字整理 · 主用', backup: '文字整理 · 备用',
      base: '服务地址', key: 'API Key', keyPlaceholder: '留空保留当前密钥；本地无鉴权服务可留空',
      model: '模型', fetch: '获取模型', chooseModel: '请先获取模型',
      advanced: '高级选项', manual: '手动填写模型名称', protocol: '连接协议',
      asrFile: '音频文件识别（OpenAI 兼容）', openaiChat: 'OpenAI Chat Completions', kivRefine: '专用 /refine 接口（兼容旧服务）',
      chatProtocolHint: '适用于普通自有文字模型，使用 /chat/completions，支持听写、翻译和划词指令。',
      refineProtocolHint: '仅用于实现 /refine 接口、接收 text / preferences 并返回 text 的旧服务。不支持翻译或划词指令；普通自有模型请选择 OpenAI Chat Completions。',
      testHint: '发送一条固定的改口例句，不发送历史或录音。',
      asrTestHint: '按所选协议发送一段内置英语测试语音，无需录音，会使用服务用量。',
      test: '测试文字连接', testAsr: '测试语音连接',
      removeKey: '删除密钥', keyStored: '已保存密钥', optional: '可选',
      backupClear: '停用备用',
      connectionTesting: '正在测试连接…', connectionOk: '测试连接成功', connectionFailed: '测试连接失败',
      connectionLatency: '延迟', connectionTimeHint: '从发出测试请求到完整返回的总耗时。',
      connectionProtocol: '验证协议', connectionInput: '测试原文', connectionOutput: '模型返回',
      connectionSuccess: '连接测试返回：',
      localAsr: '本地部署建议',
      localAsrText: '可在本机部署 Whisper 系列等语音识别模型，并以文件模式提供服务：以 multipart 上传到 “/v1/audio/transcriptions”，返回含 text 字段的 JSON。',
      shortcutSettings: '快捷键与输入', primaryKey: '主快捷键', translateKey: '局部翻译', cancel: '取消',
      editShortcut: '更改', shortcutDefaults: '恢复默认快捷键',
      shortcutFailed: '快捷键未就绪。请检查是否被其他程序占用。',
      shortcutEditor: '输入你的快捷键', captureShortcut: '录入按键', capturing: '请按键，松开后确认…',
      captureNextKey: '继续按下另一个键',
      captureEnded: '录入已结束，可重新录入或手动填写。', nativeUnavailable: '按键录入暂不可用，可手动填写快捷键。',
      shortcutSave: '保存并生效', shortcutDiscard: '取消更改', keyboardSettings: '打开键盘设置',
      shortcutSaved: '快捷键已更新，立即生效；重启后保留。', shortcutPending: '快捷键已保存，系统授权生效后会自动启用。',
      autoStop: '停说后自动结束', autoStopHint: '停说达到设定时间后，结束录音并输出。下一次录音生效。',
      silenceDelay: '停顿等待时间', saveDelay: '保存',
      completeBooks: '智能补全', completeBooksHint: '根据输入内容线索分析并补全信息。',
      semanticLimited: '当前文字连接使用旧版 /refine 协议，智能补全需要 Chat Completions。默认体验服务支持此功能。',
      recognitionLanguage: '识别语言', translationLanguage: '翻译目标语言', auto: '自动识别',
      permissions: '系统权限', refreshStatus: '重新检测', microphone: '麦克风',
      permissionDenied: '未允许', permissionUnknown: '待检测',
      openSettings: '打开系统设置', authorize: '授权', requesting: '等待系统授权…',
      softwareUpdate: '软件更新', checkUpdate: '检查更新', downloadUpdate: '下载更新', installUpdate: '退出并安装',
      updateHint: '手动检查新版本；更新保留设置、词典与历史。',
      updateChecking: '正在检查更新…', updateCurrent: '当前已是最新版本', updateAvailable: '发现新版本',
      updateDownloading: '正在下载并验证…', updateReady: '更新已验证，可以重启安装',
      updateInstalling: '正在启动 Windows 安装程序…', updateFailed: '暂时无法更新，请稍后重试',
      cancelUpdate: '暂不安装',
      updateConfirm: '现在退出并安装更新？请先结束语音输入并保存未完成的工作。设置、词典与历史会保留。',
      scopeChat: '日常消息', scopeTasks: 'AI任务', scopeTechnical: '技术记录',
    },
    en: {
      home: 'Home', guide: 'How to use', habits: 'Your preferences', history: 'History',
      dictionary: 'Dictionary', models: 'Model connections', settings: 'Settings', about: 'About',
      appearance: 'Appearance', system: 'System', light: 'Light', dark: 'Dark',
      notConnected: 'Connect your models', needsPermissions: 'Complete permissions', setupKeys: 'Check shortcuts',
      thinking: 'Thinking', listening: 'Listening', browser: 'Browser preview. Open the Kiv app to record.',
      intro: 'Your words. More like you.',
      introText: 'Speak your thoughts. Kiv turns them into text you can use, and adapts to your preferences through explicit feedback.',
      start: 'Start recording', stop: 'Finish recording',
      shortcutTip: 'Press the shortcut in your input field. Press again when finished.',
      result: 'Latest result', resultEmpty: 'Your next thought starts here.',
      failed: 'Processing failed', failureHint: 'Review the error and record again. Any available transcription is preserved below.',
      unrefined: 'Refinement did not complete. The raw transcription is preserved below.',
      enableAutoInput: 'Insert future recordings automatically', autoInputEnabled: 'Enabled. Future recordings will insert after target checks pass.',
      source: 'Raw transcription', revision: 'Preference updates', feedbackText: 'Which layout do you prefer here?',
      paragraph: 'Paragraphs', numbered: 'Numbered list', once: 'This time only',
      feedbackSaved: 'Recorded. This choice now sets the layout preference for this context. You can undo or clear it at any time.',
      ruleApplied: 'Preference updated. It applies from your next session.',
      done: 'Done', feedbackDone: 'Learning feedback recorded for this result.',
      copy: 'Copy result', copied: 'Copied',
      setupTitle: 'Ready when you are', setupWelcome: 'Welcome to Kiv', setupIntro: 'Three steps to get started. Change these choices any time in Settings.',
      setupOne: '1. Choose your models', setupTwo: '2. Grant access', setupThree: '3. Choose how to insert',
      setupChoose: 'Activate trial or connect your models', setupFinish: 'Finish setup',
      setupFinishHint: 'Connect models and grant microphone access first. Check shortcuts and cross-app access in Settings.', setupDone: 'Setup complete',
      dictate: 'Speak directly', selection: 'Select, then speak', translate: 'Translate a segment',
      dictateText: 'Press the main shortcut in an input field, speak, and press it again. The refined text goes to your cursor.',
      selectionText: 'Select some text first, then press the main shortcut and ask about it or say how to change it.',
      translateText: 'While recording, press the translation shortcut to mark the part to translate. The rest stays in its language.',
      translationActive: 'Translating', manualStopNeeded: 'Use shortcut to stop', endingSoon: 'Ending in', secondsUnit: 's',
      guideIntro: 'No manual refinement mode. These animations explain the workflow without recording or sending requests.',
      play: 'Play demo', pause: 'Pause', previous: 'Previous', next: 'Next', replay: 'Replay',
      demoHint: 'Pause at any time, or select a step to go through it.',
      demoWindow: 'Target application · Demo', demoSpeaking: 'What you say',
      demoSteps: ['Place your cursor', 'Start speaking', 'Finish recording', 'Wait for refinement', 'Review your text'],
      selectionSteps: ['Select the text', 'Speak your instruction', 'Finish recording', 'Wait for processing', 'View the result'],
      translationSteps: ['Start recording', 'Speak normally', 'Enable translation', 'Speak the translated part', 'Disable translation and continue', 'Finish recording', 'Review the segments'],
      selectionNote: 'Selection tools act only on the selected text. Answers to questions appear above the sound bar and are never sent.',
      translationNote: 'Press the translation shortcut once during a recording to start a translated segment, and again to end it.',
      habitsIntro: 'Kiv learns layout preferences only from your explicit feedback. Undo or clear them at any time.',
      learn: 'Learn layout preferences', learnDesc: 'Record a layout preference per context from the choices you make under a result.',
      personal: 'Personalized refinement', personalDesc: 'Apply the learned preferences when refining text.',
      noRules: 'No preferences learned yet.\nChoose a layout under a result and it will appear here.',
      evidence: 'confirmations', revisionHelp: 'Each confirmed preference raises the revision. Undo returns to the state before the last change.',
      undo: 'Undo last change', forget: 'Clear preferences',
      forgetConfirm: 'Delete all preferences, candidates, and evidence? This cannot be undone.',
      historyIntro: 'Text results are kept for 7 days, up to 200 entries. Audio is released after the session and is not saved in history.',
      clear: 'Clear history', clearConfirm: 'Clear text history? Learned preferences will remain.', historyEmpty: 'No input history yet.',
      dictionaryIntro: 'Add names and terms you use often. Public defaults contain no private vocabulary.',
      dictionaryHow: 'How the dictionary works',
      dictionaryStep1: '1. Enter one name or term per line.',
      dictionaryStep2: '2. Select Save. Every later request carries these terms.',
      dictionaryStep3: '3. Transcription and refinement follow these spellings.',
      dictionaryExample: 'Format example',
      dictionaryLimits: 'Terms are spelling hints, not guarantees. Do not enter passwords or other secrets.',
      dictionaryLabel: 'One term per line', dictionaryEmpty: 'One term per line, for example Kiv', dictionaryCount: 'terms',
      dictionaryHint: 'Up to 100 terms. Terms are sent to the models selected for a request.',
      dictionaryTransfer: 'Import and export', dictionaryImport: 'Import dictionary', dictionaryExport: 'Export dictionary',
      dictionaryTransferHint: 'TXT (one term per line) or JSON. Imports merge unique terms; exports contain saved terms only.',
      dictionarySaveFirst: 'Save your dictionary edits before importing or exporting.',
      dictionaryImported: 'Import complete. Terms added: ', dictionaryExported: 'Dictionary exported.',
      save: 'Save', saved: 'Saved',
      modelsIntro: 'Connect speech recognition and text refinement separately, using local or compatible cloud services.',
      trialTitle: 'Built-in trial', trialProvisioned: 'This device is enrolled', trialUnprovisioned: 'This device is not enrolled',
      trialDisclosure: 'The trial lets you test Kiv before connecting your own service. Audio, text and relevant vocabulary are sent to Kiv’s trial servers. This shared service cannot guarantee response times. Busy periods may involve queues and slower output. For more consistent response times and better results, connect your own cloud service or local models.',
      enrollPrivacy: 'Data processing notice',
      enrollDetails: 'Enrollment sends a random installation identifier and notice version, not hardware identifiers. Requests send audio, current text, vocabulary and relevant preferences over HTTPS. Selection operations include selected text. Audio and text are processed temporarily, not retained or used for training. Operational logs exclude content. Device credentials stay in Keychain; the service keeps credential hashes, revocation status and request counters. Old network digests are removed under the retention schedule. Custom connections go to your provider under its privacy policy.',
      enrollConsent: 'I have read and agree to the trial data processing notice',
      enrollTitle: 'Activate free trial', enrolling: 'Activating…', enrollSuccess: 'Trial activated',
      customSource: 'Your model', trialSource: 'Built-in trial',
      trialEnable: 'Use built-in trial', trialEnableHint: 'Used only for stages without a custom connection. Your connections take priority.',
      trialCheck: 'Check service', trialTest: 'Test refinement',
      trialChecking: 'Checking service…', trialFailed: 'Check failed', trialUnused: 'Service not checked',
      trialAvailable: 'Service reachable', trialUnlimited: 'Free shared service · No expiry or daily quota',
      trialRemaining: 'Requests remaining today', trialExpires: 'Trial expires',
      trialCheckHint: 'Checking sends no audio. Testing refinement sends one fixed correction example.',
      ownConnections: 'Your models', ownConnectionsHint: 'Replace speech or text independently. Custom connection errors are shown directly, without silently switching to the trial.',
      asr: 'Speech recognition', llm: 'Text refinement · Primary', backup: 'Text refinement · Backup',
      base: 'Service URL', key: 'API key', keyPlaceholder: 'Leave blank to retain the key; unauthenticated local services need none',
      model: 'Model', fetch: 'Fetch models', chooseModel: 'Fetch models first',
      advanced: 'Advanced', manual: 'Enter model ID manually', protocol: 'Protocol',
      asrFile: 'Audio files (OpenAI compatible)', openaiChat: 'OpenAI Chat Completions', kivRefine: 'Dedicated /refine API (legacy compatibility)',
      chatProtocolHint: 'For standard custom text models. Uses /chat/completions for dictation, translation and selection commands.',
      refineProtocolHint: 'Only for legacy services implementing /refine: text / preferences in, text out. No translation or selection commands. For standard custom models, choose OpenAI Chat Completions.',
      testHint: 'Sends one fixed correction example. No history or audio is sent.',
      asrTestHint: 'Sends built-in English speech using the selected protocol. No microphone needed; service usage applies.',
      test: 'Test text connection', testAsr: 'Test speech connection',
      removeKey: 'Delete key', keyStored: 'Key stored', optional: 'Optional',
      backupClear: 'Disable backup', backupClearConfirm: 'Disable the backup connection? Its saved key remains in Keychain.',
      connectionTesting: 'Testing connection…', connectionOk: 'Connection test successful', connectionFailed: 'Connection test failed',
      connectionLatency: 'Latency', connectionTimeHint: 'Total time from sending the test request to receiving the complete response.',
      connectionProtocol: 'Verified protocol', connectionInput: 'Test input', connectionOutput: 'Model response',
      connectionSuccess: 'Connection test returned: ',
      localAsr: 'Local speech deployment',
      localAsrText: 'Local speech models such as the Whisper family work when served in file mode: a multipart upload to “/v1/audio/transcriptions” answering JSON with a text field.',
      shortcutSettings: 'Shortcuts and input', primaryKey: 'Main shortcut', translateKey: 'Translate a segment', cancel: 'Cancel',
      editShortcut: 'Change', shortcutDefaults: 'Restore default shortcuts',
      shortcutFailed: 'Shortcuts are unavailable. Check whether another application uses them.',
      shortcutEditor: 'Enter your shortcut', captureShortcut: 'Record keys', capturing: 'Press your keys, then release…',
      captureNextKey: 'press another key to complete',
      captureEnded: 'Capture ended. Record again or enter the shortcut manually.', nativeUnavailable: 'Key capture is unavailable. You can type the shortcut manually.',
      shortcutSave: 'Save and apply', shortcutDiscard: 'Cancel edit', keyboardSettings: 'Keyboard settings',
      shortcutSaved: 'Shortcuts updated immediately and retained after restart.', shortcutPending: 'Shortcut saved. It will activate once system permission takes effect.',
      autoStop: 'Stop after a pause', autoStopHint: 'End recording and output after the chosen pause. Applies to the next recording.',
      silenceDelay: 'Pause delay', saveDelay: 'Save',
      completeBooks: 'Smart completion', completeBooksHint: 'Analyze clues in your input to complete missing information.',
      semanticLimited: 'Smart completion requires Chat Completions. The built-in trial supports it; the legacy /refine protocol does not.',
      recognitionLanguage: 'Recognition language', translationLanguage: 'Translation language', auto: 'Auto-detect',
      permissions: 'System permissions', refreshStatus: 'Check again', microphone: 'Microphone',
      permissionDenied: 'Not allowed', permissionUnknown: 'Not checked',
      openSettings: 'Open System Settings', authorize: 'Allow access', requesting: 'Waiting for system permission…',
      softwareUpdate: 'Software update', checkUpdate: 'Check for updates', downloadUpdate: 'Download update', installUpdate: 'Quit and install',
      updateHint: 'Check manually. Updates preserve settings, dictionary and history.',
      updateChecking: 'Checking for updates…', updateCurrent: 'You are up to date', updateAvailable: 'New version available',
      updateDownloading: 'Downloading and verifying…', updateReady: 'Update verified and ready to install',
      updateInstalling: 'Starting the Windows installer…', updateFailed: 'Update unavailable; please try again later',
      cancelUpdate: 'Not now',
      updateConfirm: 'Quit and install now? Finish voice input and save unfinished work first. Settings, dictionary and history will be kept.',
      scopeChat: 'Everyday messages', scopeTasks: 'AI tasks', scopeTechnical: 'Technical notes',
    },
  };

  const windowsWords = {
    zh: {
      autoInput: '自动输入',
      autoInputDesc: '默认开启。普通听写在结果完成时，粘贴到当前光标位置；请将光标留在要输入的文本框内，直到文字出现。不会自动发送；无法输入时保留结果。',
      pasteSent: '已核对输入内容（未自动发送）',
      setupReady: '可开始录音',
      previewExplanation: '自动输入已关闭。请复制浮层或历史中的结果。',
      protectedPreview: '无法自动输入，结果已保留，请复制。',
      preview: '文字结果',
      shortcutHelp: '点击“录入按键”，按住 Ctrl、Alt 或 Shift，再按另一个键；也可手动填写 Control+Alt+Space。保存时检查系统占用。',
      fnHelp: 'Windows 硬件 Fn 不作为快捷键；请使用 Ctrl、Alt、Shift 等普通组合键。',
      captureReady: '按住 Ctrl、Alt 或 Shift，再按另一个键。',
      microphoneHint: '点击检查时短暂打开麦克风，音频只在内存中丢弃；访问失败请打开 Windows 麦克风隐私设置。',
      permissionGranted: '访问检查已通过', permissionMissing: '尚未检查访问',
      permissionIntro: '检查实际麦克风访问，并确认 Windows 允许桌面应用使用麦克风。',
      permissionSteps: 'Windows 设置 → 隐私和安全性 → 麦克风，打开麦克风及桌面应用访问。点击“检查访问”可确认麦克风是否可用。',
      keysIndependent: 'API Key 保存在 Windows 凭据管理器，历史与排版偏好保存在本机。',
      https: '远程连接使用 HTTPS，本机服务可使用 HTTP。密钥保存在 Windows 凭据管理器。',
      aboutText: '适用于 Windows 的语音输入工具，支持听写、文字整理、局部翻译和划词处理。Windows 10（1809）及更新版本，64 位。',
      backupClearConfirm: '停用备用连接？已保存密钥仍保存在 Windows 凭据管理器。',
      limits: '连接与输入',
      limitsText: '支持兼容 OpenAI 的文件转写及文字服务，也可连接本机模型。识别和整理效果取决于所选模型；无法自动输入时，结果保留在历史中供复制。',
      returnToOrigin: '返回录音起始位置',
      returnToOriginHint: '关闭时，普通听写在结果完成时粘贴到当前光标。开启后尝试返回起始输入框；划词修改始终验证原选区，不会自动发送。',
      compatibleInput: '返回起始位置时使用兼容粘贴',
      compatibleInputHint: '仅在开启“返回录音起始位置”时生效。部分应用无法恢复原光标，请在结果完成前回到原输入位置。默认的当前光标输入无需此选项；失败结果保留在历史。',
      startupTitle: '启动设置', loginStartup: '随 Windows 登录启动', loginStartupHint: '登录后在系统托盘待命，按快捷键即可录音。',
      startupUnavailable: '暂时无法读取启动设置，请稍后重试。',
      startupSystemDisabled: 'Windows 已禁用此启动项，请在系统启动应用中允许。', startupSystemSettings: '打开 Windows 启动应用设置',
    },
    en: {
      autoInput: 'Automatic input',
      autoInputDesc: 'On by default. Ordinary dictation pastes at the current caret when the result is ready. Keep the destination text field focused. Never sends a message; unavailable inputs keep the result.',
      pasteSent: 'Input contents verified; message not sent',
      setupReady: 'Ready to record',
      previewExplanation: 'Automatic insertion is off. Copy the result from the overlay or History.',
      protectedPreview: 'Automatic input was unavailable. Copy the saved result.',
      preview: 'Text result',
      shortcutHelp: 'Choose Record keys, hold Ctrl, Alt or Shift, then press another key. Or type Control+Alt+Space. Conflicts are reported on save.',
      fnHelp: 'Hardware Fn is not supported on Windows. Use a normal Ctrl, Alt or Shift combination.',
      captureReady: 'Hold Ctrl, Alt or Shift, then press another key.',
      microphoneHint: 'The check briefly opens the microphone and discards in-memory samples. Open Windows microphone privacy settings if access fails.',
      permissionGranted: 'Access check passed', permissionMissing: 'Access not checked',
      permissionIntro: 'Check actual microphone access and allow desktop apps in Windows microphone privacy settings.',
      permissionSteps: 'Windows Settings → Privacy & security → Microphone: allow microphone and desktop app access. Use Check access to confirm microphone availability.',
      keysIndependent: 'API keys stay in Windows Credential Manager. History and preferences stay on this PC.',
      https: 'Use HTTPS for remote services. Local HTTP is supported. Keys stay in Windows Credential Manager.',
      aboutText: 'Voice input for Windows, with dictation, text refinement, partial translation and selection tools. Requires Windows 10 (1809) or later, 64-bit.',
      limits: 'Connections and input',
      limitsText: 'Connect compatible OpenAI file transcription and text services, including local models. Recognition and refinement depend on the selected model. If automatic input is unavailable, copy the saved result from History.',
      returnToOrigin: 'Return to the starting input',
      returnToOriginHint: 'Off: ordinary dictation pastes at the current caret when ready. On: try the starting field. Selection edits always verify their original selection. Messages are never sent.',
      compatibleInput: 'Use compatible paste when returning to the starting input',
      compatibleInputHint: 'Applies only when returning to the starting input. Some apps cannot restore the original caret; return there before processing finishes. Current-caret input needs no such option. Failed results stay in History.',
      startupTitle: 'Startup', loginStartup: 'Start when signing in to Windows', loginStartupHint: 'Stay in the system tray after sign-in. Use the shortcut to record.',
      startupUnavailable: 'Startup settings could not be read. Try again later.',
      startupSystemDisabled: 'Windows has disabled this startup entry. Allow it in Startup apps.', startupSystemSettings: 'Open Windows Startup apps',
    },
  };

  // The words of a Linux desktop, over the Windows ones: what this build
  // really uses (the Secret Service keyring, the desktop's autostart and
  // sound settings), as the native side reports in `desktop`.
  const linuxWords = {
    zh: {
      fnHelp: '硬件 Fn 键不能作为快捷键；请使用 Ctrl、Alt、Shift 等普通组合键。',
      microphoneHint: '点击检查时短暂打开麦克风，音频只在内存中丢弃；访问失败请在桌面的声音设置中检查输入设备。',
      permissionIntro: '检查实际麦克风访问，并确认桌面的声音设置选中了可用的输入设备。',
      permissionSteps: '桌面设置 → 声音 → 输入：选择麦克风并调高输入音量。点击“检查访问”可确认麦克风是否可用。',
      noSettingsTool: '此桌面没有可打开的声音设置工具，请用桌面自带的声音设置选择输入设备。',
      keysIndependent: 'API Key 保存在桌面的 Secret Service 密钥环，历史与排版偏好保存在本机。',
      https: '远程连接使用 HTTPS，本机服务可使用 HTTP。密钥保存在 Secret Service 密钥环。',
      aboutText: '适用于 Linux 的语音输入工具，支持听写、文字整理、局部翻译和划词处理。需要 Debian 12 与 X11 会话。',
      backupClearConfirm: '停用备用连接？已保存密钥仍保存在 Secret Service 密钥环。',
      loginStartup: '登录桌面时启动', loginStartupHint: '登录后通过桌面的自动启动在托盘待命，按快捷键即可录音。',
      startupSystemDisabled: '桌面已停用此自动启动项，请在桌面的自动启动设置中允许。', startupSystemSettings: '打开自动启动设置',
      updateInstalling: '正在启动安装程序…',
    },
    en: {
      fnHelp: 'The hardware Fn key cannot be a shortcut. Use a normal Ctrl, Alt or Shift combination.',
      microphoneHint: 'The check briefly opens the microphone and discards in-memory samples. If access fails, check the input device in the desktop\'s sound settings.',
      permissionIntro: 'Check actual microphone access and make sure the desktop\'s sound settings select a working input device.',
      permissionSteps: 'Desktop settings → Sound → Input: choose the microphone and raise its input level. Use Check access to confirm microphone availability.',
      noSettingsTool: 'This desktop has no sound settings tool to open. Choose the input device in the desktop\'s own sound settings.',
      keysIndependent: 'API keys stay in the desktop\'s Secret Service keyring. History and preferences stay on this computer.',
      https: 'Use HTTPS for remote services. Local HTTP is supported. Keys stay in the Secret Service keyring.',
      aboutText: 'Voice input for Linux, with dictation, text refinement, partial translation and selection tools. Requires Debian 12 with an X11 session.',
      backupClearConfirm: 'Disable the backup connection? Its saved key remains in the Secret Service keyring.',
      loginStartup: 'Start when you log in to the desktop', loginStartupHint: 'Starts through the desktop\'s autostart after you log in and waits in the tray. Use the shortcut to record.',
      startupSystemDisabled: 'The desktop has disabled this autostart entry. Allow it in the desktop\'s autostart settings.', startupSystemSettings: 'Open autostart settings',
      updateInstalling: 'Starting the installer…',
    },
  };

  const noticeWords = {
    recording_interrupted: ['录音中断，已保留此前内容，请检查是否完整', 'Recording interrupted. Earlier audio was kept; check completeness.'],
    no_audio: ['没有录到声音，请重新试一次', 'No audio captured. Please try again.'],
    too_short: ['录音太短，请说完后再结束', 'Recording too short. Finish speaking first.'],
    no_speech: ['没有识别到内容，请重新试一次', 'No speech recognized. Please try again.'],
    no_microphone: ['未连接麦克风，请连接后重试', 'No microphone connected. Connect one and retry.'],
    microphone_unavailable: ['麦克风不可用，请检查连接后重试', 'Microphone unavailable. Check the connection.'],
    selection_unreadable: ['无法读取所选文字，请重新选择后再试', 'Could not read the selection. Select it again.'],
    delivery_target_unavailable: ['无法返回原输入位置，结果已保存在历史中', 'Original input unavailable. Result saved in History.'],
    selection_out_of_scope: ['请围绕选中文字提出问题，或说明希望如何处理这段文字。', 'Ask about the selected text, or say how you want to edit it.'],
    selection_scope_unavailable: ['暂时无法确认划词请求范围，请稍后重试。', 'Could not check the selection request. Please retry.'],
    selection_ready: ['已选中文字，请围绕原文提问或说修改要求', 'Text selected. Ask about it or say how to edit it.'],
  };
  // Texts the pages add to both tables.
  Object.assign(words.zh, {
    untriedPreview: '本次结果未自动输入，请复制。',
    deliveryPending: '正在输入…',
    connectFirst: '请先在“模型连接”中连接语音识别和文字整理。',
    setupChooseOwn: '连接语音识别和文字整理服务',
    ownConnectionsOnly: '此版本没有体验服务：语音识别和文字整理都需要连接自有服务。',
    semanticLimitedOwn: '当前文字连接使用旧版 /refine 协议，智能补全需要 Chat Completions。',
    unsaved: '未保存',
    unsavedLeave: '模型连接有未保存的更改，离开后这些更改将丢失。',
    unsavedDiscard: '放弃更改并离开',
    modelsFetched: (n) => `获取到 ${n} 个模型`,
    dictionaryTooMany: (line) => `第 ${line} 行是第 101 个词条：词典最多 100 个词条。`,
    dictionaryTooLong: (line) => `第 ${line} 行超过 160 字节：每个词条最多 160 字节。`,
  });
  Object.assign(words.en, {
    untriedPreview: 'This result was not inserted automatically. Copy it.',
    deliveryPending: 'Inserting…',
    connectFirst: 'Connect speech recognition and text refinement in Model connections first.',
    setupChooseOwn: 'Connect your speech and text services',
    ownConnectionsOnly: 'This build has no trial service: speech recognition and text refinement both need a connection of your own.',
    semanticLimitedOwn: 'Smart completion requires Chat Completions; the legacy /refine protocol does not support it.',
    unsaved: 'Unsaved',
    unsavedLeave: 'Model connections has unsaved changes. They will be lost if you leave.',
    unsavedDiscard: 'Discard changes and leave',
    modelsFetched: (n) => `${n} ${n === 1 ? 'model' : 'models'}`,
    dictionaryTooMany: (line) => `Line ${line} is term 101: the dictionary holds at most 100 terms.`,
    dictionaryTooLong: (line) => `Line ${line} is longer than 160 bytes: a term may have at most 160 bytes.`,
  });

  const noticeOnly = ['no_microphone', 'microphone_unavailable', 'selection_unreadable', 'delivery_target_unavailable', 'selection_out_of_scope', 'selection_scope_unavailable'];

  // ---- state ------------------------------------------------------------
  const initialShortcuts = { record: 'Control+Alt+Space', translate: 'Control+Alt+KeyT', cancel: 'Escape' };
  const initial = {
    settings: {
      asr: { base: '', model: '', protocol: 'openai_audio' },
      llm: { base: '', model: '', protocol: 'openai_chat' },
      backup: { base: '', model: '', protocol: 'openai_chat' },
      language: 'auto', translation_language: 'English', auto_input: true,
      windows_compatible_input: false, windows_return_to_origin: false, auto_stop: false,
      silence_seconds: 5, complete_book_titles: true, dictionary: [], ui_language: 'zh', theme: 'system',
      trial_enabled: true, trial_consent_version: '', onboarding_complete: false,
      shortcuts: { ...initialShortcuts },
    },
    profile: { revision: 0, learning: true, personalization: true, rules: [], votes: [], undo: [] },
    history: [],
    version: '0.2.2',
  };
  const clone = (v) => JSON.parse(JSON.stringify(v));

  let data = clone(initial);
  let snap = { session: { id: 0, phase: 'idle', delivered: false }, hotkeys: false };
  let page = 'home';
  let lastResult = '';
  let lastCard = '';
  let lastPhase = 'idle';
  let lastError = '';
  let polling = false;
  const scrollPositions = {};
  let renderedPage = null;
  let toastTimer = null;
  let selfTestRunning = false;

  // Guide
  let lesson = 'dictate';
  let demoStep = 0;
  let demoTimer = null;
  // Bar
  let barFitFrame = 0;
  let lastBarHeight = 0;
  let copyMark = '';
  // The main window skipped live updates while hidden.
  let liveStale = false;
  // Settings
  let shortcutEditing = null;
  let shortcutDraft = '';
  let captureArmed = false;
  let captureText = ''; // the capture's status line, kept across renders
  let captureTimer = null;
  let captureEpoch = 0;
  let permissionBusy = false;
  let permissionEpoch = 0;
  let startupBusy = false;
  let startupEpoch = 0;
  // Models
  let serviceStatus = null;
  let serviceError = '';
  const tests = {};
  const testEpochs = { asr: 0, llm: 0, backup: 0 };
  const modelTyped = {};
  // A card's values edited but not saved, per slot: kept across renders and
  // page changes until saved or given up, and marked on the card. The typed
  // key stays here only until then; it never enters the settings.
  const drafts = {};
  // An error of a card's field, shown under the field until it is edited.
  const fieldErrors = {};
  // About
  let updateState = { phase: 'idle' };
  let updateBusy = false;
  let updateConfirming = false;

  // ---- helpers ----------------------------------------------------------
  const english = () => (data.settings || {}).ui_language === 'en';
  const lang = () => (english() ? 'en' : 'zh');
  const windows = () => data.platform === 'windows';
  // The desktop this build runs on, reported beside the platform word.
  const linux = () => !!(data.desktop && data.desktop.system === 'linux');
  // Whether the desktop has the tool that opens a settings page (kind:
  // "microphone", "keyboard", "startup"); unknown counts as present.
  const settingsTool = (kind) => !(linux() && data.desktop.settings && data.desktop.settings[kind] === false);

  function t(key) {
    const l = lang();
    let value;
    if (linux() && Object.prototype.hasOwnProperty.call(linuxWords[l], key)) value = linuxWords[l][key];
    else if (windows() && Object.prototype.hasOwnProperty.call(windowsWords[l], key)) value = windowsWords[l][key];
    else if (Object.prototype.hasOwnProperty.call(words[l], key)) value = words[l][key];
    else value = key;
    if (linux() && typeof value === 'string') {
      value = value.split('本机钥匙串').join('Secret Service 密钥环').split('Keychain').join('the Secret Service keyring');
    } else if (windows() && typeof value === 'string') {
      value = value.split('本机钥匙串').join('Windows 凭据管理器').split('Keychain').join('Windows Credential Manager');
    }
    return value;
  }

  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function errorText(e) {
    if (e === null || e === undefined) return '';
    if (typeof e === 'string') return e;
    if (e.message) return String(e.message);
    return String(e);
  }

  // The program's own messages come as "中文 / English" (so they are stored
  // and sent that way); the page shows the half in its language. Only the
  // first line is read: what follows it (a kept result) is left as it is.
  // Native texts that come in one language only, with the other.
  const oneLanguage = [
    ['远程服务必须使用HTTPS；HTTP仅限本机', 'Remote services must use HTTPS; HTTP is only for services on this computer'],
    ['服务地址不能包含凭据、查询或片段', 'The service URL cannot contain credentials, a query or a fragment'],
    ['模型名称过长', 'The model name is too long (at most 200 bytes)'],
    ['不支持的识别语言', 'Unsupported recognition language'],
    ['不支持的模型协议', 'Unsupported model protocol'],
    ['无法显示应用程序', 'Could not reveal application'],
  ];

  function half(text) {
    const known = oneLanguage.find((pair) => pair.includes(String(text)));
    if (known) return english() ? known[1] : known[0];
    const s = String(text);
    const end = s.indexOf('\n') < 0 ? s.length : s.indexOf('\n');
    const head = s.slice(0, end);
    const at = head.indexOf(' / ');
    if (at < 0) return s;
    const zh = head.slice(0, at);
    const en = head.slice(at + 3);
    if (!/[\u3400-\u9fff]/.test(zh) || /[\u3400-\u9fff]/.test(en)) return s;
    return (english() ? en : zh) + s.slice(end);
  }

  function ipc(name, args) {
    if (!native) return Promise.reject(new Error('Open this page in Kiv.'));
    return api.invoke(name, args === undefined ? {} : args);
  }

  async function refresh() {
    if (!native) return;
    data = await ipc('bootstrap');
  }

  function applyTheme() {
    const theme = (data.settings && data.settings.theme) || 'system';
    document.documentElement.setAttribute('data-theme', theme);
    document.documentElement.setAttribute('lang', english() ? 'en' : 'zh-CN');
  }

  async function saveSettings(settings) {
    await ipc('save_settings', { settings });
    await refresh();
    applyTheme();
  }

  const settingsWith = (changes) => ({ ...clone(data.settings), ...changes });

  function toast(message) {
    document.querySelectorAll('.toast').forEach((el) => el.remove());
    if (toastTimer) clearTimeout(toastTimer);
    const el = document.createElement('div');
    el.className = 'toast';
    el.setAttribute('role', 'status');
    el.textContent = half(message);
    document.body.appendChild(el);
    toastTimer = setTimeout(() => {
      el.remove();
      toastTimer = null;
    }, 6500);
  }

  function action(selector, handler) {
    document.querySelectorAll(selector).forEach((el) => {
      el.addEventListener('click', async (ev) => {
        try {
          await handler(el, ev);
        } catch (e) {
          toast(errorText(e));
        }
      });
    });
  }

  const switcher = (id, on, label) =>
    `<button type="button" class="switch" role="switch" id="${esc(id)}" aria-checked="${on ? 'true' : 'false'}"${label ? ` aria-label="${esc(label)}"` : ''}></button>`;
  const wave = () => `<span class="wave" aria-hidden="true">${'<i></i>'.repeat(7)}</span>`;

  const iconPaths = {
    home: 'M4 11l8-7 8 7v9h-5v-6H9v6H4z',
    guide: 'M5 4h11l3 3v13H5zM9 9h6M9 13h6M9 17h4',
    habits: 'M12 20s-7-4.5-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.5-7 10-7 10z',
    history: 'M12 7v5l3 2M4 12a8 8 0 1 0 2.4-5.7L4 8.5M4 4v4.5h4.5',
    dictionary: 'M5 5a2 2 0 0 1 2-2h12v16H7a2 2 0 0 0-2 2zM5 21V5M9 7h6',
    models: 'M8 8h8v8H8zM10 3v5M14 3v5M10 16v5M14 16v5M3 10h5M3 14h5M16 10h5M16 14h5',
    settings: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1-1-3-2 .2-1.4-1.4L16.8 5l-3-1-1 2h-1.6l-1-2-3 1 .2 1.8L6 8.2 4 8l-1 3 2 1v0l-2 1 1 3 2-.2 1.4 1.4L7.2 19l3 1 1-2h1.6l1 2 3-1-.2-1.8 1.4-1.4 2 .2 1-3z',
    about: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v6M12 7.5v.5',
    import: 'M12 3v12M7 10l5 5 5-5M4 19h16',
    export: 'M12 15V3M7 8l5-5 5 5M4 19h16',
  };
  const icon = (name) =>
    `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="${iconPaths[name] || ''}"/></svg>`;

  function scope(scene) {
    if (scene === 'tasks') return t('scopeTasks');
    if (scene === 'technical') return t('scopeTechnical');
    return t('scopeChat');
  }

  const permission = (kind) => ((data.permissions || {})[kind] || 'unknown');

  // Whether this build offers the hosted trial (a record without the field
  // comes from a build that always does).
  const trialOffered = () => !data.trial || data.trial.service !== false;
  // Nothing to dictate with, and no trial to fall back on: a start leads to
  // the connections instead of failing.
  const needsConnections = () => !trialOffered() && !routeReady();

  function routeReady() {
    if (data.trial && data.trial.ready !== undefined) return !!data.trial.ready;
    const s = data.settings || {};
    return !!(s.asr && s.asr.base && s.llm && s.llm.base);
  }

  function readiness() {
    if (!routeReady()) return 'notConnected';
    if (permission('microphone') !== 'granted') return 'needsPermissions';
    if (!snap.hotkeys) return 'setupKeys';
    return 'setupReady';
  }

  function shortcuts() {
    return { ...initialShortcuts, ...((data.settings || {}).shortcuts || {}) };
  }

  function displayChord(chord) {
    const logo = linux() ? 'Super' : 'Win';
    const names = { control: 'Ctrl', ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', super: logo, meta: logo, escape: 'Esc' };
    return String(chord || '').split('+').filter((p) => p !== '').map((part) => {
      const known = names[part.toLowerCase()];
      if (known) return known;
      return part.replace(/^Key(?=.)/, '').replace(/^Digit(?=.)/, '');
    }).join('+');
  }
  const keycap = (chord) => `<kbd class="keycap">${esc(displayChord(chord))}</kbd>`;

  const phase = () => (snap.session && snap.session.phase) || 'idle';
  const activePhases = ['preparing', 'listening', 'processing', 'awaiting_correction'];
  const isActive = () => activePhases.includes(phase());

  function recordingLabel() {
    if (phase() !== 'listening') return t('thinking');
    if (snap.translating) return t('translationActive');
    if (snap.autoStopUnavailable) return t('manualStopNeeded');
    if (Number(snap.autoStopCountdown) > 0) return `${t('endingSoon')} · ${snap.autoStopCountdown} ${t('secondsUnit')}`;
    return t('listening');
  }

  function noticeText(code) {
    const entry = noticeWords[code];
    if (!entry) return '';
    return english() ? entry[1] : entry[0];
  }

  // Live updates write a node only when its value changed: an equal write
  // still invalidates the node and makes the engine lay out and paint again.
  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  function setDisabled(el, disabled) {
    if (el && el.disabled !== disabled) el.disabled = disabled;
  }

  // The waves move one step per poll, without a transition or an animation:
  // either makes the engine lay out and draw every frame for as long as the
  // bar shows. The thinking pulse scales each bar between 0.4 and 1.4 over a
  // second, every second and third bar later by 0.2 s and 0.4 s.
  const reducedMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;

  function pulseScale(i, now) {
    if (reducedMotion && reducedMotion.matches) return 1;
    const delay = i % 3 === 2 ? 400 : i % 2 === 1 ? 200 : 0;
    const p = (((now - delay) % 1000) + 1000) % 1000 / 1000;
    return 0.4 + (1 - Math.cos(2 * Math.PI * p)) / 2;
  }

  function updateWaves() {
    const level = Number(snap.level) || 0;
    const now = Date.now();
    document.querySelectorAll('.wave').forEach((w) => {
      if (w.closest('.demo')) return;
      // The pulse shows only while a dictation runs: a finished one leaves
      // the strip hidden and the bar is taken off the screen.
      const pill = w.closest('.pill');
      const thinking = !!pill && pill.classList.contains('thinking') && isActive();
      w.querySelectorAll('i').forEach((bar, i) => {
        const h = `${4 + level * 70 * (0.4 + 0.6 * Math.abs(Math.sin(i * 1.7 + now / 160)))}px`;
        if (bar.style.height !== h) bar.style.height = h;
        const scale = thinking ? `scaleY(${pulseScale(i, now).toFixed(3)})` : '';
        if (bar.style.transform !== scale) bar.style.transform = scale;
      });
    });
  }

  const corrections = window.createCorrections({
    ipc, getData: () => data, getSnap: () => snap, render, refresh, poll, toast, esc,
  });
  const effective = corrections.effective;

  // ---- polling ----------------------------------------------------------
  function signature(s) {
    if (!s || !s.result) return '';
    return `${s.session ? s.session.id : 0}:${s.result.id}:${effective(s.result)}`;
  }

  async function poll() {
    if (!native || polling) return;
    polling = true;
    eventPending = false;
    try {
      snap = await ipc('snapshot');
      const sig = signature(snap);
      const changed = sig !== lastResult;
      const phaseChanged = phase() !== lastPhase;
      if (changed && sig !== '') await refresh();
      if (!barMode) {
        const terminal = ['ready', 'failed', 'awaiting_correction'].includes(phase());
        if (phase() === 'failed' && phaseChanged && !snap.result && needsConnections()) {
          if (page !== 'models') await navigate('models');
          toast(t('connectFirst'));
        } else if (!snap.notice && terminal && (phaseChanged || changed)) {
          page = 'home';
          render();
          const card = document.getElementById('result-card');
          if (card) card.scrollIntoView({ block: 'start' });
        } else if (page === 'home' && changed) {
          if (lastResult === '' || sig === '') render();
          else replaceResultCard();
        } else if (page === 'home' && cardKey() !== lastCard) {
          replaceResultCard();
        }
        lastCard = cardKey();
      }
      lastResult = sig;
      lastPhase = phase();
      if (barMode) {
        const s = data.settings;
        if (snap.translationLanguage) s.translation_language = snap.translationLanguage;
        if (snap.uiLanguage && (snap.uiLanguage !== s.ui_language || (snap.theme && snap.theme !== s.theme))) {
          s.ui_language = snap.uiLanguage;
          if (snap.theme) s.theme = snap.theme;
          render();
        }
      }
      if (snap.error) {
        if (snap.error !== lastError) {
          lastError = snap.error;
          if (!barMode && !snap.notice && phase() !== 'failed') toast(snap.error);
        }
      } else {
        lastError = '';
      }
      updateLive();
    } catch (e) {
      const text = errorText(e);
      if (!barMode && text !== lastError) {
        lastError = text;
        toast(text);
      }
    } finally {
      polling = false;
      // An event that came during this poll, with no timed poll soon to
      // follow.
      if (eventPending && (tickParked || !isActive())) poll();
    }
  }

  function delay() {
    if (isActive()) return barMode ? 90 : 180;
    return 900;
  }

  // A session event polls at once in the page that shows the session: the
  // bar (shown or about to be), and the main window while it is visible. A
  // hidden main window only notes the event and polls when it is shown
  // again, so a dictation's events cost it nothing while it sits in the tray.
  // During a dictation the page's own poll is never more than 90 ms (bar) or
  // 180 ms (main window) away and brings the change: an event then adds no
  // poll, so a burst of events costs no more snapshots and frames than the
  // dictation's own steady rhythm.
  let eventMissed = false;
  let eventPending = false;
  let tickTimer = 0;
  let tickBusy = false;

  function sessionEvent() {
    if (!barMode && document.hidden) {
      eventMissed = true;
      return;
    }
    // A poll under way may have read the session before this change: the
    // change is noted, and the next poll (at the end of this one at rest,
    // the rhythm's during a dictation) brings it.
    if (polling || ((tickTimer || tickBusy) && isActive())) {
      eventPending = true;
      return;
    }
    poll();
  }

  function catchUp() {
    if (!eventMissed || document.hidden) return;
    eventMissed = false;
    poll();
  }

  // A hidden page takes no timed polls: the session's events still poll the
  // bar, and the loop starts again when the page is shown (visibilitychange).
  // A hidden main window and the bar between dictations then cost no wakeups.
  let tickParked = false;

  function resumeTicks() {
    if (!tickParked || document.hidden) return;
    tickParked = false;
    tick();
  }

  async function tick() {
    if (document.hidden) {
      tickParked = true;
      // The bar hidden by the change an event announced still takes that
      // change before it rests.
      if (eventPending) poll();
      return;
    }
    tickBusy = true;
    await poll();
    if (native && windows() && page === 'about' && updateBusy) {
      try {
        const status = await ipc('update_status');
        if (status && status.phase) {
          updateState = status;
          render();
        }
      } catch (e) { /* the next round retries */ }
    }
    tickBusy = false;
    tickTimer = setTimeout(() => {
      tickTimer = 0;
      tick();
    }, delay());
  }

  // The settings page refreshes its permission and start-up status every
  // 5 s while it is shown in a visible window; the timer runs only then, so
  // the page costs no wakeups elsewhere.
  let settingsTimer = 0;

  function syncSettingsRefresh() {
    const wanted = !barMode && page === 'settings' && !document.hidden;
    if (wanted && !settingsTimer) {
      settingsTimer = setInterval(() => {
        if (page === 'settings' && !document.hidden && !selfTestRunning) {
          refreshPermissions();
          refreshStartup();
        }
      }, 5000);
    } else if (!wanted && settingsTimer) {
      clearInterval(settingsTimer);
      settingsTimer = 0;
    }
  }

  // ---- rendering --------------------------------------------------------
  const pages = ['home', 'guide', 'habits', 'history', 'dictionary', 'models', 'settings', 'about'];

  function render() {
    const area = document.querySelector('.scroll');
    if (area && renderedPage) scrollPositions[renderedPage] = area.scrollTop;
    applyTheme();
    const root = document.getElementById('app');
    if (barMode) {
      renderBar(root);
      return;
    }
    const status = readiness();
    const theme = (data.settings && data.settings.theme) || 'system';
    const themeWord = ['system', 'light', 'dark'].includes(theme) ? theme : 'system';
    root.innerHTML = `<div class="shell">
      <nav class="sidebar" aria-label="Kiv">
        <div class="brand"><img src="assets/logo.svg" alt="" width="28" height="28"><span>Kiv</span></div>
        <ul class="nav">${pages.map((p) => `<li><button type="button" class="nav-item${p === page ? ' active' : ''}" data-page="${p}"${p === page ? ' aria-current="page"' : ''}>${icon(p)}<span>${esc(t(p))}</span></button></li>`).join('')}</ul>
        <div class="version muted">${esc(data.version)}</div>
      </nav>
      <main class="workspace">
        <header class="toolbar"><h1>${esc(t(page))}</h1>
          <div class="toolbar-tools">
            <span class="status"><span class="dot${status === 'setupReady' ? '' : ' pending'}" id="top-dot"></span><span id="top-status" role="status">${esc(t(status))}</span></span>
            <button type="button" id="lang-toggle">${english() ? '中文' : 'EN'}</button>
            <button type="button" id="theme-toggle">${esc(t(themeWord))}</button>
          </div></header>
        <div class="scroll"><div class="page page-${page}">${pageMarkup()}</div></div>
      </main></div>`;
    bindShell();
    bindPage();
    renderedPage = page;
    syncSettingsRefresh();
    const scroller = document.querySelector('.scroll');
    if (scroller) scroller.scrollTop = scrollPositions[page] || 0;
    updateLive();
  }

  function pageMarkup() {
    switch (page) {
      case 'guide': return guidePage();
      case 'habits': return habitsPage();
      case 'history': return historyPage();
      case 'dictionary': return corrections.library(wordsTab());
      case 'models': return modelsPage();
      case 'settings': return settingsPage();
      case 'about': return aboutPage();
      default: return homePage();
    }
  }

  function bindPage() {
    switch (page) {
      case 'guide': bindGuide(); break;
      case 'habits': bindHabits(); break;
      case 'history': bindHistory(); break;
      case 'dictionary': bindDictionary(); break;
      case 'models': bindModels(); break;
      case 'settings': bindSettings(); break;
      case 'about': bindAbout(); break;
      default: bindHome();
    }
  }

  async function navigate(target) {
    stopDemo();
    stopCapture();
    shortcutEditing = null;
    shortcutDraft = '';
    page = target;
    try {
      await refresh();
    } catch (e) {
      toast(errorText(e));
    }
    render();
    if (page === 'guide') drawDemo();
  }

  // Leaving Model connections with unsaved card values asks first, in the
  // page's own dialog; leaving gives the values up.
  async function leavePage(target) {
    if (page === 'models' && target !== 'models') {
      if (unsavedConnections() && !(await corrections.confirm(t('unsavedLeave'), t('unsavedDiscard')))) return;
      for (const slot of slots) {
        delete drafts[slot];
        delete fieldErrors[slot];
      }
    }
    await navigate(target);
  }

  function bindShell() {
    document.querySelectorAll('[data-page]').forEach((el) =>
      el.addEventListener('click', () => leavePage(el.dataset.page)));
    action('#lang-toggle', async () => {
      await saveSettings(settingsWith({ ui_language: english() ? 'zh' : 'en' }));
      render();
      if (page === 'guide') drawDemo();
    });
    action('#theme-toggle', async () => {
      const cycle = { system: 'light', light: 'dark', dark: 'system' };
      await saveSettings(settingsWith({ theme: cycle[data.settings.theme] || 'system' }));
      render();
      if (page === 'guide') drawDemo();
    });
  }

  function updateLive() {
    // A hidden main window keeps the snapshot and catches up when it is shown
    // again (visibilitychange), so session events cost it no rendering.
    if (!barMode && document.hidden) {
      liveStale = true;
      return;
    }
    liveStale = false;
    corrections.updatePrompt();
    if (barMode) {
      updateBar();
      return;
    }
    const strip = document.getElementById('live');
    const record = document.getElementById('record');
    const translateButton = document.getElementById('translate');
    const status = document.getElementById('top-status');
    const dot = document.getElementById('top-dot');
    const active = isActive();
    const listen = phase() === 'listening';
    if (phase() === 'awaiting_correction') {
      if (strip) strip.classList.toggle('hidden', true);
      setDisabled(record, true);
      setText(status, english() ? 'Review correction' : '等待纠错确认');
      return;
    }
    if (strip) {
      strip.classList.toggle('hidden', !active);
      setText(strip.querySelector('.live-label'), recordingLabel());
      const pill = strip.querySelector('.pill');
      if (pill) pill.classList.toggle('thinking', !listen);
    }
    if (record) {
      setText(record.querySelector('.label'), t(listen ? 'stop' : 'start'));
      setDisabled(record, active && !listen);
    }
    if (translateButton) {
      setDisabled(translateButton, active && !listen);
      translateButton.classList.toggle('primary', !!snap.translating);
    }
    const ready = readiness();
    setText(status, active ? t(listen ? 'listening' : 'thinking') : t(ready));
    if (dot) dot.classList.toggle('pending', !active && ready !== 'setupReady');
    updateWaves();
  }

  // ---- voice bar ----------------------------------------------------------
  function renderBar(root) {
    document.body.classList.add('bar-mode', 'windows-bar');
    const drag = esc(english() ? 'Drag to move' : '拖动调整位置');
    root.innerHTML = `<div class="bar-stage" id="bar-stage">
      <div class="bar-review hidden" data-correction-prompt></div>
      <div class="bar-notice hidden" id="bar-notice">
        <div class="bar-toolbar hidden" id="bar-toolbar">
          <span class="bar-handle" data-bar-drag title="${drag}">${esc(english() ? 'Result' : '处理结果')}</span>
          <button type="button" id="bar-copy">${esc(t('copy'))}</button>
          <button type="button" id="bar-dismiss" aria-label="${esc(english() ? 'Close answer' : '关闭结果')}">×</button>
        </div>
        <div class="bar-hint hidden" id="bar-delivery-hint" role="status"></div>
        <div class="bar-message" id="bar-message" aria-live="polite"></div>
      </div>
      <div class="voicebar pill" id="bar-pill" data-bar-drag title="${drag}"><span id="bar-label">${esc(t('listening'))}</span>${wave()}</div>
    </div>`;
    action('#bar-copy', async () => {
      const id = snap.result ? Number(snap.result.id) || 0 : 0;
      await ipc('copy_result', { id });
      copyMark = `${snap.session ? snap.session.id : 0}:${id}`;
      updateLive();
    });
    action('#bar-dismiss', async () => {
      await ipc('dismiss_answer');
      await poll();
    });
    updateLive();
  }

  function updateBar() {
    const stage = document.getElementById('bar-stage');
    if (!stage) return;
    const notice = document.getElementById('bar-notice');
    const pill = document.getElementById('bar-pill');
    if (phase() === 'awaiting_correction') {
      notice.classList.toggle('hidden', true);
      pill.classList.toggle('hidden', true);
      stage.classList.toggle('notice-only', false);
      fitWindowsBar();
      return;
    }
    const answer = snap.answer || '';
    const listen = phase() === 'listening';
    let code = '';
    if (!answer) code = snap.notice || (listen && snap.selection ? 'selection_ready' : '');
    const hint = document.getElementById('bar-delivery-hint');
    // A failed dictation's answer already opens with its error.
    const showHint = !!(answer && snap.error && !answer.startsWith(snap.error));
    hint.classList.toggle('hidden', !showHint);
    setText(hint, showHint ? half(snap.error) : '');
    const copy = document.getElementById('bar-copy');
    const resultId = snap.result ? Number(snap.result.id) || 0 : 0;
    setDisabled(copy, !snap.result);
    setText(copy, copyMark === `${snap.session ? snap.session.id : 0}:${resultId}` ? t('copied') : t('copy'));
    // A failed dictation's answer is the program's message and, after a
    // heading of its own, the kept transcription (shown as it is).
    let message = answer;
    if (answer && snap.error && answer.startsWith(snap.error)) {
      let rest = answer.slice(snap.error.length);
      const kept = '\n\n已保留识别文字 / Retained transcription:\n';
      if (rest.startsWith(kept)) rest = `\n\n${english() ? 'Retained transcription:' : '已保留识别文字：'}\n${rest.slice(kept.length)}`;
      message = half(snap.error) + rest;
    }
    setText(document.getElementById('bar-message'), message || noticeText(code));
    document.getElementById('bar-toolbar').classList.toggle('hidden', !answer);
    notice.classList.toggle('hidden', !answer && !code);
    notice.classList.toggle('answer', !!answer);
    stage.classList.toggle('notice-only', !answer && noticeOnly.includes(code));
    // The bar's own selection hint is no stop: only the session's notices are.
    const stopped = !answer && !!snap.notice;
    pill.classList.toggle('thinking', !listen && !stopped && !answer);
    pill.classList.toggle('stopped', stopped);
    pill.classList.toggle('hidden', !!answer);
    let label;
    if (answer) label = english() ? 'Result' : '处理结果';
    else if (stopped) label = english() ? 'Stopped' : '已停止';
    else label = recordingLabel();
    setText(document.getElementById('bar-label'), label);
    fitWindowsBar();
    updateWaves();
  }

  const shown = (el) => el && !el.classList.contains('hidden');
  const outer = (el) => {
    const cs = getComputedStyle(el);
    return el.getBoundingClientRect().height + parseFloat(cs.marginTop || 0) + parseFloat(cs.marginBottom || 0);
  };

  function barHeight() {
    let h = 20;
    const review = document.querySelector('.bar-review');
    if (shown(review) && review.firstElementChild) {
      for (const child of review.firstElementChild.children) {
        h += child.classList.contains('review-items') ? Math.min(176, child.scrollHeight) : outer(child);
      }
      h += 2;
    }
    const notice = document.getElementById('bar-notice');
    if (shown(notice)) {
      if (snap.answer) {
        const bar = document.getElementById('bar-toolbar');
        const hint = document.getElementById('bar-delivery-hint');
        h += (shown(bar) ? bar.getBoundingClientRect().height : 0) + (shown(hint) ? hint.getBoundingClientRect().height : 0)
          + document.getElementById('bar-message').scrollHeight + 2;
      } else {
        h += notice.scrollHeight + 2;
      }
    }
    const pill = document.getElementById('bar-pill');
    const stage = document.getElementById('bar-stage');
    if (shown(pill) && !stage.classList.contains('notice-only')) {
      h += pill.getBoundingClientRect().height + (h > 20 ? 10 : 0);
    }
    return Math.ceil(Math.min(360, Math.max(74, h)));
  }

  function fitWindowsBar() {
    if (!native || !barMode || !windows() || barFitFrame) return;
    barFitFrame = requestAnimationFrame(() => {
      barFitFrame = 0;
      const height = barHeight();
      if (height === lastBarHeight) return;
      lastBarHeight = height;
      ipc('fit_voicebar', { height }).catch(() => { lastBarHeight = 0; });
    });
  }

  // ---- home ---------------------------------------------------------------
  function failureBlock() {
    if (phase() !== 'failed') return '';
    // A start refused for want of connections was answered on the models page.
    if (!snap.result && needsConnections()) return '';
    return `<div class="alert" role="alert"><b>${esc(t('failed'))}</b><p>${esc(snap.error ? half(snap.error) : t('failureHint'))}</p><p class="muted">${esc(t('failureHint'))}</p></div>`;
  }

  // Where the snapshot's result stands on its way into the field: inserted
  // ("sent", "unconfirmed"), on its way ("pending": the result is ready and
  // the delivery has not ended), tried without success ("unavailable") or
  // never tried ("untried": automatic input off, or an answer in the bar).
  function deliveryState(s) {
    const r = s.result;
    if (!r) return '';
    if (r.delivery === 'paste_sent') return 'sent';
    if (r.delivery === 'paste_unconfirmed') return 'unconfirmed';
    const p = (s.session && s.session.phase) || 'idle';
    if (p === 'ready' || p === 'delivering' || p === 'awaiting_correction') return 'pending';
    return s.session && s.session.delivered ? 'unavailable' : 'untried';
  }

  // What the result card shows besides the result's signature: a change of
  // delivery alone rebuilds the card.
  const cardKey = () => `${signature(snap)}|${deliveryState(snap)}|${!!(data.settings || {}).auto_input}`;

  function resultCardContent() {
    const r = snap.result;
    const failure = failureBlock();
    const delivery = deliveryState(snap);
    const preview = delivery === 'untried' || delivery === 'unavailable';
    const head = `<div class="row between"><h2>${esc(t('result'))}</h2>${preview ? `<span class="badge">${esc(t('preview'))}</span>` : ''}</div>`;
    if (!r) return head + (failure || `<p class="muted empty">${esc(t('resultEmpty'))}</p>`);
    const risks = Array.isArray(r.risks) ? r.risks : [];
    const unrefined = risks.includes('unrefined');
    let out = head + failure;
    if (risks.includes('audio_interrupted')) out += `<p class="warning">${esc(noticeText('recording_interrupted'))}</p>`;
    if (unrefined) out += `<p class="warning">${esc(t('unrefined'))}</p>`;
    out += `<div class="output selectable" tabindex="0">${esc(effective(r))}</div>`;
    if (r.corrected_text != null) {
      out += `<details><summary>${esc(english() ? 'Model result before correction' : '纠正前的模型结果')}</summary><div class="original selectable">${esc(r.text)}</div></details>`;
    }
    if (delivery === 'unavailable') out += `<p class="note">${esc(t('protectedPreview'))}</p>`;
    if (delivery === 'untried') {
      out += data.settings.auto_input
        ? `<p class="note">${esc(t('untriedPreview'))}</p>`
        : `<p class="note">${esc(t('previewExplanation'))} <button type="button" id="enable-auto-input">${esc(t('enableAutoInput'))}</button></p>`;
    }
    let meta = `${esc(scope(r.scene))} · ${esc(t('revision'))} ${esc(r.revision == null ? 0 : r.revision)}`;
    if (delivery === 'sent') meta += ` · ${esc(t('pasteSent'))}`;
    if (delivery === 'unconfirmed') meta += ` · ${esc(english() ? 'Paste unconfirmed' : '粘贴接收未确认')}`;
    if (delivery === 'pending' && data.settings.auto_input && !snap.answer) meta += ` · ${esc(t('deliveryPending'))}`;
    out += `<div class="row between"><span class="muted">${meta}</span><span class="row">${corrections.buttons(r)}<button type="button" class="result-copy" data-id="${esc(r.id)}">${esc(t('copy'))}</button></span></div>`;
    out += `<details><summary>${esc(t('source'))}</summary><div class="original selectable">${esc(r.original)}</div></details>`;
    if (Number(r.id) > 0 && !unrefined) {
      out += `<div class="feedback row wrap"><span>${esc(t('feedbackText'))}</span>${r.feedback
        ? `<span class="muted">${esc(t('feedbackDone'))}</span>`
        : `<button type="button" class="feedback-btn" data-layout="paragraph">${esc(t('paragraph'))}</button><button type="button" class="feedback-btn" data-layout="numbered">${esc(t('numbered'))}</button><button type="button" class="quiet feedback-btn" data-layout="once">${esc(t('once'))}</button>`}</div>`;
    }
    return out;
  }

  function onboardingCard() {
    if (data.settings.onboarding_complete) return '';
    const canFinish = routeReady() && permission('microphone') === 'granted';
    return `<section class="card onboarding"><h2>${esc(t('setupWelcome'))}</h2><p class="muted">${esc(t('setupIntro'))}</p>
      <div class="steps">
        <div class="step"><b>${esc(t('setupOne'))}</b><p>${esc(t(trialOffered() ? 'setupChoose' : 'setupChooseOwn'))}</p><button type="button" data-page="models">${esc(t('models'))}</button></div>
        <div class="step"><b>${esc(t('setupTwo'))}</b><p>${esc(t(readiness()))}</p><button type="button" data-page="settings">${esc(t('permissions'))}</button></div>
        <div class="step"><b>${esc(t('setupThree'))}</b><div class="row between"><span>${esc(t('autoInput'))}</span>${switcher('onboarding-auto-input', data.settings.auto_input, t('autoInput'))}</div></div>
      </div>
      <div class="row"><button type="button" class="primary" id="finish-setup"${canFinish ? '' : ' disabled'}>${esc(t('setupFinish'))}</button><span class="muted">${esc(t('setupFinishHint'))}</span></div></section>`;
  }

  function homePage() {
    const keys = shortcuts();
    const prominent = !!snap.result || failureBlock() !== '';
    const card = `<section class="card result-card" id="result-card">${resultCardContent()}</section>`;
    const tiles = ['dictate', 'selection', 'translate'].map((k, i) =>
      `<div class="tile"><span class="tile-number">0${i + 1}</span><b>${esc(t(k))}</b><p class="muted">${esc(t(`${k}Text`))}</p></div>`).join('');
    return `<div class="home-review" data-correction-prompt></div>
      ${prominent ? card : ''}
      ${onboardingCard()}
      <section class="hero"><p class="eyebrow">KIV / YOUR VOICE, YOUR WAY</p><h2>${esc(t('intro'))}</h2><p>${esc(t('introText'))}</p>
        <div class="row"><button type="button" class="primary" id="record"><span class="label">${esc(t('start'))}</span>${keycap(keys.record)}</button></div>
        <p class="muted">${esc(t('shortcutTip'))}</p></section>
      <section class="live hidden" id="live"><div class="pill"><span class="live-label">${esc(t('listening'))}</span>${wave()}</div>
        <button type="button" id="translate">${esc(t('translateKey'))} ${keycap(keys.translate)}</button>
        <button type="button" id="cancel-session">${esc(t('cancel'))}</button></section>
      <section class="card readiness"><h2>${esc(t('setupTitle'))}</h2><p>${esc(t(readiness()))}</p>
        <div class="row"><button type="button" data-page="settings">${esc(t('permissions'))}</button><button type="button" data-page="models">${esc(t('models'))}</button></div></section>
      <section class="tiles">${tiles}</section>
      ${prominent ? '' : card}`;
  }

  function replaceResultCard() {
    const card = document.getElementById('result-card');
    if (!card) {
      render();
      return;
    }
    card.innerHTML = resultCardContent();
    bindResultCard(card);
  }

  function bindResultCard(root) {
    corrections.bindResultButtons(root);
    root.querySelectorAll('.result-copy').forEach((el) => el.addEventListener('click', async () => {
      try {
        await ipc('copy_result', { id: Number(el.dataset.id) || 0 });
        toast(t('copied'));
      } catch (e) {
        toast(errorText(e));
      }
    }));
    root.querySelectorAll('.feedback-btn').forEach((el) => el.addEventListener('click', async () => {
      try {
        const r = snap.result;
        if (!r) return;
        const remember = el.dataset.layout !== 'once';
        const layout = remember ? el.dataset.layout : 'paragraph';
        const id = Number(r.id);
        const answer = await ipc('feedback', { id, layout, remember });
        await refresh();
        if (remember && snap.result && Number(snap.result.id) === id) snap.result.feedback = true;
        render();
        toast(t(remember ? (answer === true ? 'ruleApplied' : 'feedbackSaved') : 'done'));
      } catch (e) {
        toast(errorText(e));
      }
    }));
    const enable = root.querySelector('#enable-auto-input');
    if (enable) enable.addEventListener('click', async () => {
      try {
        await saveSettings(settingsWith({ auto_input: true }));
        render();
        const card = document.getElementById('result-card');
        if (card) card.scrollIntoView({ block: 'start' });
        toast(t('autoInputEnabled'));
      } catch (e) {
        toast(errorText(e));
      }
    });
  }

  function bindHome() {
    const card = document.getElementById('result-card');
    if (card) bindResultCard(card);
    action('#record', async () => {
      if (needsConnections() && !isActive()) {
        await navigate('models');
        toast(t('connectFirst'));
        return;
      }
      await ipc('toggle_recording');
      await poll();
    });
    action('#translate', async () => {
      await ipc('toggle_translation');
      await poll();
    });
    action('#cancel-session', () => ipc('cancel'));
    action('#onboarding-auto-input', async () => {
      await saveSettings(settingsWith({ auto_input: !data.settings.auto_input }));
      render();
    });
    action('#finish-setup', async () => {
      if (!routeReady() || permission('microphone') !== 'granted') return;
      await saveSettings(settingsWith({ onboarding_complete: true }));
      render();
      toast(t('setupDone'));
    });
  }

  // ---- guide --------------------------------------------------------------
  const lessonSteps = () => t({ dictate: 'demoSteps', selection: 'selectionSteps', translate: 'translationSteps' }[lesson]);
  const captions = {
    dictate: [
      ['先点击要输入文字的位置，让光标出现。', 'Click the input field where you want your text.'],
      ['按一次主快捷键，然后自然说出内容。', 'Press the main shortcut once, then speak naturally.'],
      ['说完后再按一次相同快捷键，结束录音。', 'Press the same shortcut again when you finish speaking.'],
      ['Kiv 识别并整理内容，等待结果出现。', 'Kiv transcribes and refines. Wait for the result.'],
      ['自动输入开启时尝试回填起始原生文本框（如记事本）；不支持或已变化的输入框保留结果供复制，不会发送。', 'With automatic insertion on, Kiv tries the starting native text field (such as Notepad). Unsupported or changed fields keep the result for copying. It never sends.'],
    ],
    selection: [
      ['先用鼠标选中文字。', 'Highlight the text you want to ask about or change.'],
      ['按主快捷键后直接说问题或修改要求。', 'Press the main shortcut and immediately ask or say the change.'],
      ['说完后再按一次主快捷键。', 'Press the main shortcut again to stop.'],
      ['Kiv 处理所选文字，不会跳回程序窗口。', 'Kiv answers or applies the change without opening its window.'],
      ['问题显示在声浪上方；修改会尝试替换原选区。', 'A question stays above the sound bar and is copied. An edit tries to replace the selection.'],
    ],
    translate: [
      ['按主快捷键，开始整段录音。', 'Press the main shortcut to start recording.'],
      ['先说需要保持原语言的开头。', 'This opening stays in the original language.'],
      ['按一次翻译快捷键，开启翻译；录音继续。', 'Press the translation shortcut once. Recording continues.'],
      ['现在说出需要翻译的那一部分。', 'Only this marked part is translated.'],
      ['再按一次翻译键关闭翻译，继续说原语言。', 'Press the translation shortcut again. Continue in the original language.'],
      ['最后按主快捷键，结束整段录音。', 'Press the main shortcut to finish the whole recording.'],
      ['检查结果：只有标记的中间片段被翻译。', 'Only the marked middle part has been translated.'],
    ],
  };
  const pick = (pair) => (english() ? pair[1] : pair[0]);

  function demoSample(step, last) {
    if (lesson === 'dictate') {
      return {
        spoken: pick(['检查进程状态，然后核对错误日志。', 'Check the process, then review the error logs.']),
        field: step === last ? [pick(['1. 检查进程状态。', '1. Check the process.']), pick(['2. 核对错误日志。', '2. Review the error logs.'])] : [],
      };
    }
    if (lesson === 'selection') {
      return {
        spoken: pick(['帮我改得更礼貌一点。', 'Make this more polite.']),
        field: [step === last ? pick(['请你明天把报告发给我，好吗？', 'Could you please send me the report tomorrow?']) : pick(['明天把报告发给我。', 'Send me the report tomorrow.'])],
      };
    }
    const opening = pick(['开头保持中文。', 'Keep the opening in English.']);
    const middle = pick(['明天下午四点见。', 'See you tomorrow at four.']);
    const ending = pick(['结尾也保持中文。', 'Keep the ending in English.']);
    const spoken = step <= 2 ? opening : step === 3 ? middle : ending;
    return {
      spoken,
      field: step === last ? [opening, english() ? '明天下午四点见。' : 'See you tomorrow at 4 p.m.', ending] : [],
    };
  }

  function guidePage() {
    const keys = shortcuts();
    const steps = lessonSteps();
    const note = lesson === 'selection' ? 'selectionNote' : lesson === 'translate' ? 'translationNote' : 'shortcutTip';
    return `<h2>${esc(t('guide'))}</h2><p class="muted">${esc(t('guideIntro'))}</p>
      <div class="row lessons">${['dictate', 'selection', 'translate'].map((l) => `<button type="button" class="lesson${l === lesson ? ' active primary' : ''}" data-lesson="${l}" aria-pressed="${l === lesson}">${esc(t(l))}</button>`).join('')}</div>
      <section class="card demo">
        <ol class="timeline">${steps.map((s, i) => `<li><button type="button" class="demo-step" data-step="${i}"><span class="step-number">${i + 1}</span> ${esc(s)}</button></li>`).join('')}</ol>
        <div class="demo-area" id="demo-area"></div>
        <div class="row wrap demo-controls">
          <button type="button" class="primary" id="demo-play">${esc(t(demoTimer ? 'pause' : 'play'))}</button>
          <button type="button" id="demo-prev">${esc(t('previous'))}</button>
          <button type="button" id="demo-next">${esc(t('next'))}</button>
          <button type="button" id="demo-replay">${esc(t('replay'))}</button>
          <span class="muted" id="demo-progress"></span>
        </div>
        <p class="muted">${esc(t('demoHint'))}</p></section>
      <p class="note">${esc(t(note))}</p>
      <section class="card"><dl class="shortcut-list">
        <dt>${keycap(keys.record)}</dt><dd>${esc(t('dictateText'))}</dd>
        <dt>${keycap(keys.translate)}</dt><dd>${esc(t('translationNote'))}</dd>
        <dt>${keycap(keys.cancel)}</dt><dd>${esc(t('cancel'))}</dd>
      </dl></section>`;
  }

  function drawDemo() {
    const area = document.getElementById('demo-area');
    if (!area) return;
    const steps = lessonSteps();
    const last = steps.length - 1;
    demoStep = Math.min(demoStep, last);
    const step = demoStep;
    const translateLesson = lesson === 'translate';
    const listening = translateLesson ? step < 5 : step === 1;
    const thinking = translateLesson ? step === 5 : step === 3;
    const keys = shortcuts();
    const key = translateLesson && (step === 2 || step === 4) ? keys.translate : keys.record;
    const sample = demoSample(step, last);
    const selected = lesson === 'selection' && step < last;
    const field = sample.field.length
      ? sample.field.map((line) => `<div${selected ? ' class="selected-text"' : ''}>${esc(line)}</div>`).join('')
      : '<span class="caret"></span>';
    let extra = '';
    if (listening && step > 0) extra += `<div class="pill demo-pill"><span>${esc(t('listening'))}</span>${wave()}</div>`;
    else if (thinking) extra += `<div class="pill demo-pill thinking"><span>${esc(t('thinking'))}</span>${wave()}</div>`;
    if (listening && step > 0) extra += `<p class="spoken">${esc(t('demoSpeaking'))}：${esc(sample.spoken)}</p>`;
    if (translateLesson && step >= 2 && step <= 4) {
      extra += `<span class="badge">${esc(step < 4
        ? (english() ? 'Translation ON · recording continues' : '翻译已开启 · 仍在录音')
        : (english() ? 'Translation OFF · recording continues' : '翻译已关闭 · 仍在录音'))}</span>`;
    }
    area.innerHTML = `<div class="mock-window"><div class="mock-title"><i></i><i></i><i></i><span>${esc(t('demoWindow'))}</span></div>
      <div class="mock-field">${field}</div></div>
      <div class="row demo-key">${keycap(key)}<span>${esc(pick(captions[lesson][step]))}</span></div>${extra}`;
    document.querySelectorAll('.demo-step').forEach((b) => {
      const current = Number(b.dataset.step) === step;
      b.classList.toggle('active', current);
      if (current) b.setAttribute('aria-current', 'step');
      else b.removeAttribute('aria-current');
    });
    const progress = document.getElementById('demo-progress');
    if (progress) progress.textContent = `${step + 1} / ${steps.length}`;
    const play = document.getElementById('demo-play');
    if (play) play.textContent = t(demoTimer ? 'pause' : 'play');
    const prev = document.getElementById('demo-prev');
    const next = document.getElementById('demo-next');
    if (prev) prev.disabled = step === 0;
    if (next) next.disabled = step === last;
  }

  function stopDemo() {
    if (demoTimer) clearInterval(demoTimer);
    demoTimer = null;
  }

  function bindGuide() {
    const last = () => lessonSteps().length - 1;
    const pauseThen = (fn) => () => {
      stopDemo();
      fn();
      drawDemo();
    };
    document.querySelectorAll('[data-lesson]').forEach((b) => b.addEventListener('click', () => {
      stopDemo();
      lesson = b.dataset.lesson;
      demoStep = 0;
      render();
      drawDemo();
    }));
    document.getElementById('demo-play').addEventListener('click', () => {
      if (demoTimer) {
        stopDemo();
        drawDemo();
        return;
      }
      if (demoStep >= last()) demoStep = 0;
      demoTimer = setInterval(() => {
        demoStep = Math.min(demoStep + 1, last());
        if (demoStep >= last()) stopDemo();
        drawDemo();
      }, 2600);
      drawDemo();
    });
    document.getElementById('demo-prev').addEventListener('click', pauseThen(() => { demoStep = Math.max(0, demoStep - 1); }));
    document.getElementById('demo-next').addEventListener('click', pauseThen(() => { demoStep = Math.min(last(), demoStep + 1); }));
    document.getElementById('demo-replay').addEventListener('click', pauseThen(() => { demoStep = 0; }));
    document.querySelectorAll('.demo-step').forEach((b) =>
      b.addEventListener('click', pauseThen(() => { demoStep = Number(b.dataset.step); })));
    drawDemo();
  }

  // ---- habits -------------------------------------------------------------
  function habitsPage() {
    const p = data.profile || {};
    const rules = Array.isArray(p.rules) ? p.rules : [];
    const list = rules.length
      ? rules.map((r) => `<div class="rule"><b>${esc(scope(r.scope))} · ${esc(t(r.layout === 'numbered' ? 'numbered' : 'paragraph'))}</b><p class="muted">${esc(r.evidence == null ? 0 : r.evidence)} ${esc(Number(r.evidence) === 1 && english() ? 'confirmation' : t('evidence'))}</p></div>`).join('')
      : `<p class="muted pre">${esc(t('noRules'))}</p>`;
    return `<h2>${esc(t('habits'))}</h2><p class="muted">${esc(t('habitsIntro'))}</p>
      <section class="card">
        <div class="row between"><div><b>${esc(t('learn'))}</b><p class="muted">${esc(t('learnDesc'))}</p></div>${switcher('learning', p.learning !== false, t('learn'))}</div>
        <div class="row between"><div><b>${esc(t('personal'))}</b><p class="muted">${esc(t('personalDesc'))}</p></div>${switcher('personalization', p.personalization !== false, t('personal'))}</div>
      </section>
      <section class="card"><div class="row between"><h3>${esc(t('habits'))}</h3><span class="badge">${esc(t('revision'))} ${esc(p.learned_revision == null ? 0 : p.learned_revision)}</span></div>
        ${list}<p class="note">${esc(t('revisionHelp'))}</p>
        <div class="row"><button type="button" id="profile-undo"${Array.isArray(p.undo) && p.undo.length ? '' : ' disabled'}>${esc(t('undo'))}</button>
        <button type="button" class="quiet danger" id="profile-forget">${esc(t('forget'))}</button></div></section>`;
  }

  function bindHabits() {
    const run = async (name, value) => {
      await ipc('profile_action', { action: name, value });
      await refresh();
      render();
    };
    action('#learning', () => run('learning', !(data.profile.learning !== false)));
    action('#personalization', () => run('personalization', !(data.profile.personalization !== false)));
    action('#profile-undo', () => run('undo', null));
    action('#profile-forget', async () => {
      if (!(await corrections.confirm(t('forgetConfirm'), t('forget')))) return;
      await run('forget', null);
    });
  }

  // ---- history ------------------------------------------------------------
  function historyPage() {
    const entries = Array.isArray(data.history) ? data.history : [];
    const locale = english() ? 'en-US' : 'zh-CN';
    const list = entries.length ? entries.map((h) => {
      const when = new Date(Number(h.created) * 1000).toLocaleString(locale);
      const risks = Array.isArray(h.risks) ? h.risks : [];
      return `<div class="history-entry"><div class="row between"><span class="muted">${esc(when)} · ${esc(scope(h.scene))}</span>
        <span class="row">${corrections.buttons(h)}<button type="button" class="history-copy" data-id="${esc(h.id)}">${esc(t('copy'))}</button></span></div>
        ${risks.includes('audio_interrupted') ? `<p class="warning">${esc(noticeText('recording_interrupted'))}</p>` : ''}
        <div class="output selectable">${esc(effective(h))}</div></div>`;
    }).join('') : `<p class="muted">${esc(t('historyEmpty'))}</p>`;
    return `<div class="row between"><h2>${esc(t('history'))}</h2><button type="button" class="quiet danger" id="history-clear">${esc(t('clear'))}</button></div>
      <p class="muted">${esc(t('historyIntro'))}</p><section class="card">${list}</section>`;
  }

  function bindHistory() {
    corrections.bindResultButtons(document);
    action('#history-clear', async () => {
      if (!(await corrections.confirm(t('clearConfirm'), t('clear')))) return;
      await ipc('clear_history');
      await refresh();
      render();
    });
    action('.history-copy', async (el) => {
      await ipc('copy_result', { id: Number(el.dataset.id) });
      toast(t('copied'));
    });
  }

  // ---- dictionary (words tab) ------------------------------------------------
  function termsOf(text) {
    const out = [];
    for (const line of String(text).split(/\r?\n|\r/)) {
      const v = line.trim();
      if (v && !out.includes(v)) out.push(v);
    }
    return out;
  }

  // The first line that breaks the dictionary's limits, named in a sentence;
  // empty when the list keeps them. Counts as the saved list does: blank
  // lines and repeats are not terms.
  function dictionaryProblem(text) {
    const seen = [];
    const lines = String(text).split(/\r?\n|\r/);
    for (let i = 0; i < lines.length; i += 1) {
      const v = lines[i].trim();
      if (!v || seen.includes(v)) continue;
      if (new TextEncoder().encode(v).length > 160) return t('dictionaryTooLong')(i + 1);
      seen.push(v);
      if (seen.length > 100) return t('dictionaryTooMany')(i + 1);
    }
    return '';
  }

  function wordsTab() {
    const terms = Array.isArray(data.settings.dictionary) ? data.settings.dictionary : [];
    return `<h2>${esc(t('dictionary'))}</h2><p class="muted">${esc(t('dictionaryIntro'))}</p>
      <section class="card"><h3>${esc(t('dictionaryHow'))}</h3>
        <ol class="plain"><li>${esc(t('dictionaryStep1'))}</li><li>${esc(t('dictionaryStep2'))}</li><li>${esc(t('dictionaryStep3'))}</li></ol>
        <p><b>${esc(t('dictionaryExample'))}</b></p><pre class="example">Kiv\nAcme Studio\n${esc(english() ? 'Project Aurora' : '项目星河')}</pre>
        <p class="muted">${esc(t('dictionaryLimits'))}</p></section>
      <section class="card"><label class="field" for="dictionary-terms">${esc(t('dictionaryLabel'))}</label>
        <textarea id="dictionary-terms" rows="7" placeholder="${esc(t('dictionaryEmpty'))}" aria-describedby="dictionary-error">${esc(terms.join('\n'))}</textarea>
        <p class="field-error hidden" id="dictionary-error" role="alert"></p>
        <p class="muted" id="dictionary-count">${termsOf(terms.join('\n')).length} / 100 ${esc(t('dictionaryCount'))} · ${esc(t('dictionaryHint'))}</p>
        <div class="row wrap between"><button type="button" class="primary" id="dictionary-save">${esc(t('save'))}</button>
          <div class="row" role="group" aria-label="${esc(t('dictionaryTransfer'))}">
            <button type="button" id="dictionary-import">${icon('import')}${esc(t('dictionaryImport'))}</button>
            <button type="button" id="dictionary-export">${icon('export')}${esc(t('dictionaryExport'))}</button></div></div>
        <p class="note">${esc(t('dictionaryTransferHint'))}</p></section>`;
  }

  function bindDictionary() {
    corrections.bindLibrary(document);
    const area = document.getElementById('dictionary-terms');
    if (!area) return;
    const problem = document.getElementById('dictionary-error');
    const showProblem = (text) => {
      problem.textContent = text;
      problem.classList.toggle('hidden', !text);
      if (text) area.setAttribute('aria-invalid', 'true');
      else area.removeAttribute('aria-invalid');
    };
    area.addEventListener('input', () => {
      document.getElementById('dictionary-count').textContent =
        `${termsOf(area.value).length} / 100 ${t('dictionaryCount')} · ${t('dictionaryHint')}`;
      showProblem('');
    });
    action('#dictionary-save', async () => {
      const found = dictionaryProblem(area.value);
      if (found) {
        showProblem(found);
        return;
      }
      try {
        await saveSettings(settingsWith({ dictionary: termsOf(area.value) }));
      } catch (e) {
        showProblem(half(errorText(e)));
        return;
      }
      toast(t('saved'));
    });
    const transfer = (command, done) => async (button) => {
      const saved = Array.isArray(data.settings.dictionary) ? data.settings.dictionary : [];
      if (JSON.stringify(termsOf(area.value)) !== JSON.stringify(saved)) {
        toast(t('dictionarySaveFirst'));
        return;
      }
      button.disabled = true;
      try {
        const reply = await ipc(command);
        if (reply && reply.cancelled) return;
        await refresh();
        render();
        toast(done(reply || {}));
      } finally {
        button.disabled = false;
      }
    };
    action('#dictionary-import', transfer('import_dictionary', (r) => `${t('dictionaryImported')}${Number(r.added) || 0}`));
    action('#dictionary-export', transfer('export_dictionary', () => t('dictionaryExported')));
  }

  // ---- models -------------------------------------------------------------
  const slots = ['asr', 'llm', 'backup'];
  const protocolName = (p) => ({ openai_audio: t('asrFile'), openai_chat: t('openaiChat'), kiv_refine: t('kivRefine') }[p] || t('protocol'));

  function trialStatusLine() {
    if (serviceError) return `<span class="pending-text">${esc(t('trialFailed'))} · ${esc(half(serviceError))}</span>`;
    if (!serviceStatus) return esc(t('trialUnused'));
    const d = serviceStatus.device || {};
    let line = `<span class="granted-text">${esc(t('trialAvailable'))}</span>`;
    if (d.unlimited) line += ` · ${esc(t('trialUnlimited'))}`;
    else {
      const limit = Number(d.daily_limit) || 0;
      const left = Math.max(0, limit - (Number(d.used_today) || 0));
      const expires = d.expires ? new Date(Number(d.expires) * 1000).toLocaleDateString(english() ? 'en-US' : 'zh-CN') : '';
      line += ` · ${esc(t('trialRemaining'))} ${left} / ${limit} · ${esc(t('trialExpires'))} ${esc(expires)}`;
    }
    return line;
  }

  function trialCard() {
    const trial = data.trial || {};
    const enabled = data.settings.trial_enabled !== false;
    const source = (s) => t(s === 'custom' ? 'customSource' : 'trialSource');
    return `<section class="card trial"><div class="row between"><h3>${esc(t('trialTitle'))}</h3><span class="badge">${esc(t(trial.provisioned ? 'trialProvisioned' : 'trialUnprovisioned'))}</span></div>
      <p class="muted">${esc(t('trialDisclosure'))}</p>
      <details><summary>${esc(t('enrollPrivacy'))}</summary><p class="muted">${esc(t('enrollDetails'))}</p></details>
      ${trial.consented !== true ? `<label class="row"><input type="checkbox" id="enroll-consent"> ${esc(t('enrollConsent'))}</label>
        <button type="button" class="primary" id="enroll" disabled>${esc(t('enrollTitle'))}</button>` : ''}
      <div class="grid two"><div><span class="muted">${esc(t('asr'))}</span><b>${esc(source(trial.asr_source))}</b></div><div><span class="muted">${esc(t('llm'))}</span><b>${esc(source(trial.llm_source))}</b></div></div>
      <div class="row between"><div><b>${esc(t('trialEnable'))}</b><p class="muted">${esc(t('trialEnableHint'))}</p></div>${switcher('trial-enabled', enabled, t('trialEnable'))}</div>
      <div class="row"><button type="button" id="trial-check"${trial.provisioned ? '' : ' disabled'}>${esc(t('trialCheck'))}</button>
        <button type="button" id="trial-test"${trial.provisioned && trial.consented && enabled ? '' : ' disabled'}>${esc(t('trialTest'))}</button></div>
      <p id="trial-status" role="status">${trialStatusLine()}</p><p class="muted">${esc(t('trialCheckHint'))}</p></section>`;
  }

  const savedConfig = (slot) => data.settings[slot] || initial.settings[slot];

  // The field an error text of the native side is about: the service URL's
  // checks, the model name's length, the protocol; anything else has none.
  function errorField(text) {
    const s = String(text);
    if (['请输入完整服务地址', '服务地址不能包含凭据', '远程服务必须使用HTTPS'].some((head) => s.startsWith(head))) return 'base';
    if (s.startsWith('模型名称过长')) return 'model';
    if (s.startsWith('不支持的模型协议')) return 'protocol';
    return '';
  }

  const fieldError = (slot, field) => {
    const e = fieldErrors[slot] && fieldErrors[slot][field];
    return `<span class="field-error conn-${field}-error${e ? '' : ' hidden'}" id="${slot}-${field}-error" role="alert">${esc(e ? half(e) : '')}</span>`;
  };
  const invalid = (slot, field) => (fieldErrors[slot] && fieldErrors[slot][field]
    ? ` aria-invalid="true" aria-describedby="${slot}-${field}-error"` : '');

  function connectionCard(slot) {
    const saved = savedConfig(slot);
    const draft = drafts[slot];
    const c = draft ? { base: draft.base, model: draft.manual, protocol: draft.protocol } : saved;
    const protocols = slot === 'asr' ? ['openai_audio'] : ['openai_chat', 'kiv_refine'];
    const protocol = protocols.includes(c.protocol) ? c.protocol : protocols[0];
    const options = draft ? draft.options
      : [saved.model ? { value: saved.model, label: saved.model } : { value: '', label: t('chooseModel') }];
    const chosen = draft ? draft.model : options[0].value;
    const hint = slot === 'asr' ? '' : `<p class="muted protocol-hint">${esc(t(protocol === 'kiv_refine' ? 'refineProtocolHint' : 'chatProtocolHint'))}</p>`;
    return `<section class="card connection" data-slot="${slot}">
      <div class="row between"><h3>${esc(t(slot))}${slot === 'backup' ? ` <span class="badge">${esc(t('optional'))}</span>` : ''}</h3><span class="badge unsaved conn-unsaved${draft ? '' : ' hidden'}">${esc(t('unsaved'))}</span></div>
      <p class="muted">${esc(t(slot === 'asr' ? 'asrTestHint' : 'testHint'))}</p>
      <label class="field">${esc(t('base'))}<input type="url" class="conn-base" value="${esc(c.base)}" placeholder="https://api.example.com/v1" autocomplete="off" spellcheck="false"${invalid(slot, 'base')}>${fieldError(slot, 'base')}</label>
      <label class="field">${esc(t('key'))}<input type="password" class="conn-key" placeholder="${esc(t('keyPlaceholder'))}" autocomplete="off"${invalid(slot, 'key')}>${fieldError(slot, 'key')}</label>
      <label class="field">${esc(t('model'))}<span class="row"><select class="conn-model"${invalid(slot, 'model')}>${options.map((o) => `<option value="${esc(o.value)}"${o.value === chosen ? ' selected' : ''}>${esc(o.label)}</option>`).join('')}</select>
        <button type="button" class="conn-fetch">${esc(t('fetch'))}</button></span>${fieldError(slot, 'model')}</label>
      <details${draft && draft.advanced ? ' open' : ''}><summary>${esc(t('advanced'))}</summary>
        <label class="field">${esc(t('manual'))}<input type="text" class="conn-manual" value="${esc(c.model)}" spellcheck="false"></label>
        <label class="field">${esc(t('protocol'))}<select class="conn-protocol"${invalid(slot, 'protocol')}>${protocols.map((p) => `<option value="${p}"${p === protocol ? ' selected' : ''}>${esc(protocolName(p))}</option>`).join('')}</select>${fieldError(slot, 'protocol')}</label>
        ${hint}
        <button type="button" class="quiet danger conn-remove-key">${esc(t('removeKey'))}</button></details>
      <div class="row wrap"><button type="button" class="primary conn-save">${esc(t('save'))}</button>
        <button type="button" class="conn-test">${esc(t(slot === 'asr' ? 'testAsr' : 'test'))}</button>
        ${slot === 'backup' && (saved.base || saved.model) ? `<button type="button" class="quiet conn-clear">${esc(t('backupClear'))}</button>` : ''}
        <span class="muted conn-note"></span></div>
      <div class="conn-report" aria-live="polite"></div></section>`;
  }

  function modelsPage() {
    const offered = trialOffered();
    return `<h2>${esc(t('models'))}</h2><p class="muted">${esc(t('modelsIntro'))}</p>${offered ? trialCard() : ''}
      <h3>${esc(t('ownConnections'))}</h3><p class="muted">${esc(t(offered ? 'ownConnectionsHint' : 'ownConnectionsOnly'))}</p>
      ${slots.map(connectionCard).join('')}
      <section class="card"><h3>${esc(t('localAsr'))}</h3><p class="muted">${esc(t('localAsrText'))}</p><p class="muted">${esc(t('https'))}</p></section>`;
  }

  function cardConfig(card) {
    const slot = card.dataset.slot;
    const manual = card.querySelector('.conn-manual').value;
    const listed = card.querySelector('.conn-model').value;
    return {
      base: card.querySelector('.conn-base').value.trim(),
      model: (modelTyped[slot] ? manual : listed).trim(),
      protocol: card.querySelector('.conn-protocol').value,
    };
  }
  const draftKey = (card) => card.querySelector('.conn-key').value || null;

  // Keeps the card's values as a draft while they differ from the saved
  // record (or a key is typed), and shows the card as unsaved.
  function noteDraft(card) {
    const slot = card.dataset.slot;
    const config = cardConfig(card);
    const saved = savedConfig(slot);
    const key = card.querySelector('.conn-key').value;
    const changed = key !== '' || config.base !== saved.base || config.model !== saved.model || config.protocol !== saved.protocol;
    if (changed) {
      const select = card.querySelector('.conn-model');
      drafts[slot] = {
        base: card.querySelector('.conn-base').value,
        key,
        options: [...select.options].map((o) => ({ value: o.value, label: o.textContent })),
        model: select.value,
        manual: card.querySelector('.conn-manual').value,
        typed: !!modelTyped[slot],
        protocol: config.protocol,
        advanced: card.querySelector('details').open,
      };
    } else {
      delete drafts[slot];
    }
    card.querySelector('.conn-unsaved').classList.toggle('hidden', !changed);
  }

  const unsavedConnections = () => slots.some((slot) => drafts[slot]);

  function showFieldError(card, field, text) {
    const slot = card.dataset.slot;
    if (text) fieldErrors[slot] = { ...(fieldErrors[slot] || {}), [field]: text };
    else if (fieldErrors[slot]) delete fieldErrors[slot][field];
    const line = card.querySelector(`.conn-${field}-error`);
    const input = card.querySelector(`.conn-${field}`);
    if (!line || !input) return;
    line.textContent = text ? half(text) : '';
    line.classList.toggle('hidden', !text);
    if (text) {
      input.setAttribute('aria-invalid', 'true');
      input.setAttribute('aria-describedby', line.id);
    } else {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('aria-describedby');
    }
  }

  // An error about one field goes under it; any other is toasted.
  function cardError(card, e, fallback) {
    const text = errorText(e);
    const field = errorField(text) || fallback;
    if (field) showFieldError(card, field, text);
    else toast(text);
  }

  function showReport(card) {
    const slot = card.dataset.slot;
    const box = card.querySelector('.conn-report');
    const test = card.querySelector('.conn-test');
    const report = tests[slot];
    const current = JSON.stringify(cardConfig(card));
    if (!report || report.config !== current) {
      box.innerHTML = '';
      test.disabled = false;
      return;
    }
    test.disabled = report.status === 'testing';
    const protocolOf = JSON.parse(report.config).protocol;
    if (report.status === 'testing') box.innerHTML = `<p>${esc(t('connectionTesting'))} · ${esc(protocolName(protocolOf))}</p>`;
    else if (report.status === 'failed') box.innerHTML = `<p class="pending-text">${esc(t('connectionFailed'))} · ${esc(protocolName(protocolOf))} · ${esc(half(report.error))}</p>`;
    else {
      const r = report.reply || {};
      box.innerHTML = `<p class="granted-text">${esc(t('connectionOk'))} <span title="${esc(t('connectionTimeHint'))}">${esc(t('connectionLatency'))}：${esc(r.latency_ms)} ms</span></p>
        <dl><dt>${esc(t('connectionProtocol'))}</dt><dd>${esc(protocolName(r.protocol))}</dd><dt>${esc(t('connectionInput'))}</dt><dd>${esc(r.input)}</dd><dt>${esc(t('connectionOutput'))}</dt><dd>${esc(r.output)}</dd></dl>`;
    }
  }

  function discardReport(card) {
    const slot = card.dataset.slot;
    testEpochs[slot] += 1;
    delete tests[slot];
    showReport(card);
  }

  function bindModels() {
    action('#enroll', async (button) => {
      const box = document.getElementById('enroll-consent');
      if (!box || !box.checked) return;
      button.disabled = true;
      button.textContent = t('enrolling');
      try {
        serviceStatus = await ipc('enroll_trial', { consent: true });
        serviceError = '';
        await refresh();
        render();
        toast(t('enrollSuccess'));
      } finally {
        if (document.contains(button)) {
          button.disabled = !box.checked;
          button.textContent = t('enrollTitle');
        }
      }
    });
    const consent = document.getElementById('enroll-consent');
    if (consent) consent.addEventListener('change', () => { document.getElementById('enroll').disabled = !consent.checked; });
    action('#trial-enabled', async () => {
      await saveSettings(settingsWith({ trial_enabled: data.settings.trial_enabled === false }));
      render();
    });
    const check = async () => {
      const button = document.getElementById('trial-check');
      const line = document.getElementById('trial-status');
      if (button) button.disabled = true;
      serviceError = '';
      if (line) line.textContent = t('trialChecking');
      try {
        serviceStatus = await ipc('trial_status');
      } catch (e) {
        serviceStatus = null;
        serviceError = errorText(e);
      }
      const again = document.getElementById('trial-status');
      if (again) again.innerHTML = trialStatusLine();
      const b = document.getElementById('trial-check');
      if (b) b.disabled = !(data.trial && data.trial.provisioned);
    };
    action('#trial-check', check);
    action('#trial-test', async (button) => {
      button.disabled = true;
      try {
        const reply = await ipc('test_trial');
        toast(`${t('connectionSuccess')}${reply}`);
      } finally {
        button.disabled = false;
        await check();
      }
    });
    document.querySelectorAll('.connection').forEach((card) => bindConnection(card));
    if (native) {
      ipc('key_status').then((status) => {
        for (const slot of slots) {
          const note = document.querySelector(`.connection[data-slot="${slot}"] .conn-note`);
          if (note && status && status[slot]) note.textContent = t('keyStored');
        }
      }).catch((e) => toast(errorText(e)));
    }
  }

  function bindConnection(card) {
    const slot = card.dataset.slot;
    modelTyped[slot] = !!(drafts[slot] && drafts[slot].typed);
    if (drafts[slot]) card.querySelector('.conn-key').value = drafts[slot].key;
    const on = (sel, fn) => {
      const el = card.querySelector(sel);
      if (el) el.addEventListener('click', async () => {
        try {
          await fn(el);
        } catch (e) {
          toast(errorText(e));
        }
      });
    };
    card.querySelectorAll('input, select').forEach((el) => {
      const field = ['base', 'key', 'model', 'manual', 'protocol'].find((f) => el.classList.contains(`conn-${f}`));
      const edited = () => {
        discardReport(card);
        showFieldError(card, field === 'manual' ? 'model' : field, '');
      };
      el.addEventListener('input', edited);
      el.addEventListener('change', edited);
    });
    card.querySelector('.conn-model').addEventListener('change', () => {
      card.querySelector('.conn-manual').value = card.querySelector('.conn-model').value;
      modelTyped[slot] = false;
    });
    card.querySelector('.conn-manual').addEventListener('input', () => { modelTyped[slot] = true; });
    const protocol = card.querySelector('.conn-protocol');
    protocol.addEventListener('change', () => {
      const hint = card.querySelector('.protocol-hint');
      if (hint) hint.textContent = t(protocol.value === 'kiv_refine' ? 'refineProtocolHint' : 'chatProtocolHint');
    });
    // After the handlers above, so that the draft holds what they changed.
    card.querySelectorAll('input, select').forEach((el) => {
      el.addEventListener('input', () => noteDraft(card));
      el.addEventListener('change', () => noteDraft(card));
    });
    card.querySelector('details').addEventListener('toggle', () => {
      if (drafts[slot]) drafts[slot].advanced = card.querySelector('details').open;
    });
    on('.conn-fetch', async (button) => {
      discardReport(card);
      button.disabled = true;
      try {
        let list;
        try {
          list = await ipc('fetch_models', { slot, config: cardConfig(card), key: draftKey(card) });
        } catch (e) {
          cardError(card, e);
          return;
        }
        const names = Array.isArray(list) ? list : [];
        const select = card.querySelector('.conn-model');
        select.innerHTML = names.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
        card.querySelector('.conn-manual').value = names[0] || '';
        modelTyped[slot] = false;
        card.querySelector('.conn-note').textContent = t('modelsFetched')(names.length);
        noteDraft(card);
      } finally {
        button.disabled = false;
      }
    });
    on('.conn-save', async () => {
      const config = cardConfig(card);
      const key = card.querySelector('.conn-key').value;
      try {
        await saveSettings(settingsWith({ [slot]: config }));
      } catch (e) {
        cardError(card, e);
        return;
      }
      if (key) {
        try {
          await ipc('save_key', { slot, value: key, base: config.base });
        } catch (e) {
          noteDraft(card);
          cardError(card, e, 'key');
          return;
        }
      }
      card.querySelector('.conn-key').value = '';
      delete fieldErrors[slot];
      card.querySelectorAll('.field-error').forEach((line) => line.classList.add('hidden'));
      card.querySelectorAll('[aria-invalid]').forEach((el) => { el.removeAttribute('aria-invalid'); el.removeAttribute('aria-describedby'); });
      delete drafts[slot];
      card.querySelector('.conn-unsaved').classList.add('hidden');
      toast(t('saved'));
    });
    on('.conn-remove-key', async () => {
      discardReport(card);
      try {
        await ipc('save_key', { slot, value: '', base: cardConfig(card).base });
      } catch (e) {
        cardError(card, e, 'key');
        return;
      }
      toast(t('saved'));
    });
    on('.conn-clear', async () => {
      if (!(await corrections.confirm(t('backupClearConfirm'), t('backupClear')))) return;
      discardReport(card);
      delete drafts[slot];
      delete fieldErrors[slot];
      await saveSettings(settingsWith({ backup: clone(initial.settings.backup) }));
      render();
    });
    on('.conn-test', async () => {
      const config = cardConfig(card);
      const configText = JSON.stringify(config);
      if (tests[slot] && tests[slot].status === 'testing' && tests[slot].config === configText) return;
      testEpochs[slot] += 1;
      const epoch = testEpochs[slot];
      tests[slot] = { status: 'testing', config: configText };
      showReport(card);
      let outcome;
      try {
        const reply = await ipc(slot === 'asr' ? 'test_asr' : 'test_llm', { slot, config, key: draftKey(card) });
        outcome = reply && reply.protocol === config.protocol
          ? { status: 'success', config: configText, reply }
          : { status: 'failed', config: configText, error: english() ? 'Test protocol mismatch' : '测试协议不匹配' };
      } catch (e) {
        outcome = { status: 'failed', config: configText, error: errorText(e) };
      }
      if (testEpochs[slot] === epoch) tests[slot] = outcome;
      const current = document.querySelector(`.connection[data-slot="${slot}"]`);
      if (current) showReport(current);
    });
    showReport(card);
  }

  // ---- settings -----------------------------------------------------------
  const shortcutSlots = [['record', 'primaryKey', 'shortcutTip'], ['translate', 'translateKey', 'translationNote'], ['cancel', 'cancel', '']];
  const translationLanguages = ['English', '中文', '日本語', '한국어', 'Español', 'Français', 'Deutsch'];

  function shortcutEditor() {
    return `<div class="shortcut-editor" role="group" aria-label="${esc(t('shortcutEditor'))}"><b>${esc(t('shortcutEditor'))}</b>
      <div class="row"><input type="text" id="shortcut-input" value="${esc(shortcutDraft)}" placeholder="Control+Alt+Space" autocomplete="off" spellcheck="false" aria-label="${esc(t('shortcutEditor'))}">
        <button type="button" id="shortcut-capture">${esc(t(captureArmed ? 'capturing' : 'captureShortcut'))}</button></div>
      <p class="muted" id="capture-status" role="status">${esc(captureText)}</p>
      <div class="row"><button type="button" class="primary" id="shortcut-save">${esc(t('shortcutSave'))}</button><button type="button" id="shortcut-discard">${esc(t('shortcutDiscard'))}</button></div>
      <p class="muted">${esc(t('fnHelp'))}</p>${settingsTool('keyboard') ? `<button type="button" class="quiet" id="keyboard-settings">${esc(t('keyboardSettings'))}</button>` : ''}</div>`;
  }

  function permissionRows() {
    const state = permission('microphone');
    const label = state === 'granted' ? 'permissionGranted'
      : state === 'denied' || state === 'restricted' ? 'permissionDenied'
        : state === 'not_determined' || state === 'not_granted' ? 'permissionMissing' : 'permissionUnknown';
    const opens = ['granted', 'denied', 'restricted'].includes(state) && settingsTool('microphone');
    return `<div class="row between"><div><b>${esc(t('microphone'))}</b><p class="muted">${esc(t('microphoneHint'))}</p></div>
      <span class="${state === 'granted' ? 'granted-text' : 'pending-text'}">${esc(t(label))}</span>
      <button type="button" id="microphone-action"${permissionBusy ? ' disabled' : ''}>${esc(t(permissionBusy ? 'requesting' : opens ? 'openSettings' : 'authorize'))}</button></div>`;
  }

  function settingsPage() {
    const s = data.settings;
    const keys = shortcuts();
    const startup = data.startup || {};
    const rows = shortcutSlots.map(([slot, word, hint]) => `<div class="shortcut-row"><div class="row between">
        <div><b>${esc(t(word))}</b>${hint ? `<p class="muted">${esc(t(hint))}</p>` : ''}</div>
        <span class="row">${keycap(keys[slot])}<button type="button" class="edit-shortcut" data-slot="${slot}">${esc(t('editShortcut'))}</button></span></div>
        ${shortcutEditing === slot ? shortcutEditor() : ''}</div>`).join('');
    const toggle = (id, field, word, hint, extra) => `<div class="row between"><div><b>${esc(t(word))}</b><p class="muted">${esc(t(hint))}</p>${extra || ''}</div>${switcher(id, !!s[field], t(word))}</div>`;
    const semanticLimited = s.llm && s.llm.base && s.llm.protocol && s.llm.protocol !== 'openai_chat';
    const delay = s.auto_stop ? `<div class="row delay"><label>${esc(t('silenceDelay'))} <input type="number" id="silence-seconds" min="2" max="30" step="1" value="${esc(s.silence_seconds || 5)}"></label>
      <span>${esc(t('secondsUnit'))} · 2–30</span><button type="button" id="save-delay">${esc(t('saveDelay'))}</button></div>` : '';
    return `<h2>${esc(t('settings'))}</h2>
      <section class="card"><h3>${esc(t('shortcutSettings'))}</h3>${rows}
        <p class="muted">${esc(t('shortcutHelp'))}</p><button type="button" class="quiet" id="shortcut-defaults">${esc(t('shortcutDefaults'))}</button>
        ${snap.hotkeys ? '' : `<p class="warning" id="shortcut-failed">${esc(t('shortcutFailed'))}</p>`}</section>
      <section class="card">
        ${toggle('auto-input', 'auto_input', 'autoInput', 'autoInputDesc')}
        ${toggle('auto-stop', 'auto_stop', 'autoStop', 'autoStopHint')}${delay}
        ${toggle('complete-books', 'complete_book_titles', 'completeBooks', 'completeBooksHint', semanticLimited ? `<p class="warning">${esc(t(trialOffered() ? 'semanticLimited' : 'semanticLimitedOwn'))}</p>` : '')}
        ${toggle('return-origin', 'windows_return_to_origin', 'returnToOrigin', 'returnToOriginHint')}
        ${toggle('compatible-input', 'windows_compatible_input', 'compatibleInput', 'compatibleInputHint')}
        <label class="field">${esc(t('recognitionLanguage'))}<select id="recognition-language">${[['auto', t('auto')], ['zh', '中文'], ['en', 'English']].map(([v, l]) => `<option value="${v}"${s.language === v ? ' selected' : ''}>${esc(l)}</option>`).join('')}</select></label>
        <label class="field">${esc(t('translationLanguage'))}<select id="translation-language">${translationLanguages.map((v) => `<option value="${esc(v)}"${s.translation_language === v ? ' selected' : ''}>${esc(v)}</option>`).join('')}</select></label></section>
      <section class="card" id="startup-card"><h3>${esc(t('startupTitle'))}</h3>
        <div class="row between"><div><b>${esc(t('loginStartup'))}</b><p class="muted">${esc(t('loginStartupHint'))}</p></div>${switcher('login-startup', startup.registered === true, t('loginStartup')).replace('></button>', `${startupBusy || startup.available !== true ? ' disabled' : ''}></button>`)}</div>
        ${startup.available !== true ? `<p class="warning">${esc(t('startupUnavailable'))}</p>` : ''}
        ${startup.system_disabled === true ? `<p class="warning">${esc(t('startupSystemDisabled'))}</p>${settingsTool('startup') ? `<button type="button" id="startup-settings">${esc(t('startupSystemSettings'))}</button>` : ''}` : ''}</section>
      <section class="card" id="permissions-card"><div class="row between"><h3>${esc(t('permissions'))}</h3><button type="button" id="refresh-permissions">${esc(t('refreshStatus'))}</button></div>
        <p class="muted">${esc(t('permissionIntro'))}</p><div id="permission-rows">${permissionRows()}</div>
        <p class="muted">${esc(t('permissionSteps'))}</p>
        <div class="row">${settingsTool('microphone') ? `<button type="button" id="open-microphone-settings">${esc(t('openSettings'))}</button>` : `<p class="note">${esc(t('noSettingsTool'))}</p>`}<button type="button" id="reveal-app">${esc(english() ? 'Show application' : '显示当前程序')}</button></div>
        <p class="muted" id="permission-status" role="status"></p></section>
      <p class="note">${esc(t('keysIndependent'))}</p>`;
  }

  function captureStatus(text) {
    captureText = text;
    const el = document.getElementById('capture-status');
    if (el) el.textContent = text;
  }

  function stopCapture() {
    const wasArmed = captureArmed;
    captureEpoch += 1;
    captureArmed = false;
    if (captureTimer) clearTimeout(captureTimer);
    captureTimer = null;
    if (native && wasArmed) ipc('shortcut_capture', { enabled: false }).catch(() => {});
    const button = document.getElementById('shortcut-capture');
    if (button) button.textContent = t('captureShortcut');
  }

  async function startCapture() {
    stopCapture();
    captureEpoch += 1;
    const epoch = captureEpoch;
    captureArmed = true;
    const button = document.getElementById('shortcut-capture');
    if (button) button.textContent = t('capturing');
    const input = document.getElementById('shortcut-input');
    if (input) input.focus();
    captureTimer = setTimeout(() => {
      stopCapture();
      captureStatus(t('captureEnded'));
    }, 12000);
    try {
      const available = await ipc('shortcut_capture', { enabled: true });
      if (epoch === captureEpoch) captureStatus(t(available === true ? 'captureReady' : 'nativeUnavailable'));
    } catch (e) {
      if (epoch === captureEpoch) stopCapture();
      toast(errorText(e));
    }
  }

  function acceptChord(chord) {
    if (!captureArmed || !shortcutEditing) return;
    shortcutDraft = chord;
    const input = document.getElementById('shortcut-input');
    if (input) {
      input.value = chord;
      input.blur();
    }
    stopCapture();
    captureStatus(displayChord(chord));
  }

  const modifierOrder = [['Control', 'ctrlKey'], ['Alt', 'altKey'], ['Shift', 'shiftKey'], ['Super', 'metaKey']];
  function heldModifiers(ev) {
    const held = modifierOrder.filter(([, prop]) => ev[prop]).map(([name]) => name);
    if (ev.getModifierState && ev.getModifierState('Fn')) held.push('Fn');
    return held;
  }

  function onCaptureKey(ev) {
    if (!captureArmed || ev.repeat || ev.isComposing) return;
    ev.preventDefault();
    ev.stopPropagation();
    const modifierKeys = ['Control', 'Alt', 'Shift', 'Meta', 'Fn', 'OS', 'Super', 'Hyper', 'AltGraph'];
    const held = heldModifiers(ev);
    if (modifierKeys.includes(ev.key)) {
      const input = document.getElementById('shortcut-input');
      if (input) input.value = held.join('+');
      captureStatus(held.length ? `${displayChord(held.join('+'))} · ${t('captureNextKey')}` : t('captureReady'));
      return;
    }
    if (!ev.code || ev.code === 'Unidentified') return;
    acceptChord([...held, ev.code].join('+'));
  }

  async function refreshPermissions() {
    if (!native || permissionBusy) return;
    permissionEpoch += 1;
    const epoch = permissionEpoch;
    try {
      const reply = await ipc('permissions');
      if (epoch !== permissionEpoch || permissionBusy) return;
      data.permissions = reply;
      if (reply && reply.shortcuts_ready !== undefined) snap.hotkeys = !!reply.shortcuts_ready;
      const rows = document.getElementById('permission-rows');
      if (rows) {
        rows.innerHTML = permissionRows();
        bindMicrophoneAction();
      }
      updateLive();
    } catch (e) { /* the next trigger tries again */ }
  }

  async function refreshStartup() {
    if (!native || barMode || startupBusy) return;
    startupEpoch += 1;
    const epoch = startupEpoch;
    let reply;
    try {
      reply = await ipc('login_startup_status');
    } catch (e) {
      reply = { available: false, registered: false, system_disabled: false };
    }
    if (epoch !== startupEpoch || startupBusy) return;
    const changed = JSON.stringify(reply) !== JSON.stringify(data.startup);
    data.startup = reply;
    if (changed && page === 'settings') render();
  }

  function bindMicrophoneAction() {
    action('#microphone-action', async (button) => {
      const state = permission('microphone');
      if (['granted', 'denied', 'restricted'].includes(state) && settingsTool('microphone')) {
        await ipc('open_permission', { kind: 'microphone' });
        return;
      }
      permissionBusy = true;
      permissionEpoch += 1;
      button.disabled = true;
      button.textContent = t('requesting');
      try {
        data.permissions = await ipc('request_permission', { kind: 'microphone' });
      } finally {
        permissionBusy = false;
        await refreshPermissions();
      }
    });
  }

  async function saveShortcutSet(set) {
    return ipc('save_shortcuts', { shortcuts: set });
  }

  function bindSettings() {
    const s = data.settings;
    action('.edit-shortcut', (el) => {
      stopCapture();
      shortcutEditing = el.dataset.slot;
      shortcutDraft = shortcuts()[shortcutEditing];
      captureText = '';
      render();
    });
    action('#shortcut-discard', () => {
      stopCapture();
      shortcutEditing = null;
      shortcutDraft = '';
      render();
    });
    const input = document.getElementById('shortcut-input');
    if (input) input.addEventListener('input', () => { shortcutDraft = input.value; });
    action('#shortcut-capture', () => startCapture());
    action('#keyboard-settings', () => ipc('open_permission', { kind: 'keyboard' }));
    action('#shortcut-save', async (button) => {
      const chord = document.getElementById('shortcut-input').value.trim();
      stopCapture();
      button.disabled = true;
      try {
        const reply = await saveShortcutSet({ ...shortcuts(), [shortcutEditing]: chord });
        await refresh();
        shortcutEditing = null;
        shortcutDraft = '';
        render();
        toast(t(reply && reply.active === false ? 'shortcutPending' : 'shortcutSaved'));
      } finally {
        button.disabled = false;
      }
    });
    action('#shortcut-defaults', async () => {
      stopCapture();
      await saveShortcutSet({ ...initialShortcuts });
      await refresh();
      shortcutEditing = null;
      shortcutDraft = '';
      render();
      toast(t('shortcutSaved'));
    });
    const flip = (id, field) => action(id, async () => {
      await saveSettings(settingsWith({ [field]: !s[field] }));
      render();
    });
    flip('#auto-input', 'auto_input');
    flip('#auto-stop', 'auto_stop');
    flip('#complete-books', 'complete_book_titles');
    flip('#return-origin', 'windows_return_to_origin');
    flip('#compatible-input', 'windows_compatible_input');
    action('#save-delay', async () => {
      const field = document.getElementById('silence-seconds');
      const value = Number(field.value);
      field.setCustomValidity('');
      if (!field.checkValidity() || !Number.isInteger(value) || value < 2 || value > 30) {
        field.setCustomValidity(`${t('silenceDelay')} · 2–30`);
        field.reportValidity();
        return;
      }
      await saveSettings(settingsWith({ silence_seconds: value }));
      render();
      toast(t('saved'));
    });
    const list = (id, field) => {
      const el = document.getElementById(id);
      if (!el) return;
      el.addEventListener('change', async () => {
        try {
          await saveSettings(settingsWith({ [field]: el.value }));
        } catch (e) {
          toast(errorText(e));
          // The list shows what is stored, not the refused choice.
          try {
            await refresh();
          } catch (again) { /* keep the last record */ }
          render();
        }
      });
    };
    list('recognition-language', 'language');
    list('translation-language', 'translation_language');
    action('#login-startup', async (button) => {
      if (startupBusy) return;
      startupBusy = true;
      startupEpoch += 1;
      button.disabled = true;
      try {
        data.startup = await ipc('set_login_startup', { enabled: !(data.startup && data.startup.registered === true) });
      } finally {
        startupBusy = false;
        render();
      }
    });
    action('#startup-settings', () => ipc('open_startup_settings'));
    action('#refresh-permissions', () => refreshPermissions());
    action('#open-microphone-settings', () => ipc('open_permission', { kind: 'microphone' }));
    action('#reveal-app', () => ipc('reveal_application'));
    bindMicrophoneAction();
  }

  // ---- about --------------------------------------------------------------
  function aboutPage() {
    const u = updateState || { phase: 'idle' };
    const busy = updateBusy || ['checking', 'downloading', 'installing', 'installed'].includes(u.phase);
    const confirming = updateConfirming && u.phase === 'ready';
    const messages = { idle: 'updateHint', checking: 'updateChecking', current: 'updateCurrent', available: 'updateAvailable', downloading: 'updateDownloading', ready: 'updateReady', installing: 'updateInstalling', installed: 'updateInstalling' };
    let status = u.phase === 'failed' ? (u.error ? half(u.error) : t('updateFailed')) : t(messages[u.phase] || 'updateHint');
    if (u.version) status += ` · ${u.version}`;
    const total = Number(u.total) || 1;
    const done = u.total ? Number(u.downloaded) || 0 : 0;
    return `<div class="brand large"><img src="assets/logo.svg" alt="" width="56" height="56"><span>Kiv</span></div>
      <h2>${esc(t('intro'))}</h2><p>${esc(t('aboutText'))}</p>
      <section class="card"><h3>${esc(t('softwareUpdate'))}</h3><p id="update-status" role="status">${esc(status)}</p>
        ${u.notes ? `<pre class="notes">${esc(u.notes)}</pre>` : ''}
        ${u.phase === 'downloading' ? `<progress max="${total}" value="${done}" aria-label="${esc(t('updateDownloading'))}"></progress>` : ''}
        ${confirming ? `<div class="confirm" role="group"><p>${esc(t('updateConfirm'))}</p><div class="row"><button type="button" id="update-not-now"${busy ? ' disabled' : ''}>${esc(t('cancelUpdate'))}</button><button type="button" class="primary" id="update-confirm"${busy ? ' disabled' : ''}>${esc(t('installUpdate'))}</button></div></div>` : ''}
        <div class="row"><button type="button" id="update-check"${busy || confirming ? ' disabled' : ''}>${esc(t('checkUpdate'))}</button>
          ${u.phase === 'available' ? `<button type="button" class="primary" id="update-download"${busy ? ' disabled' : ''}>${esc(t('downloadUpdate'))}</button>` : ''}
          ${u.phase === 'ready' && !confirming ? `<button type="button" class="primary" id="update-install"${busy ? ' disabled' : ''}>${esc(t('installUpdate'))}</button>` : ''}</div></section>
      <section class="card"><h3>${esc(t('limits'))}</h3><p>${esc(t('limitsText'))}</p></section>
      <p class="muted">${esc(data.version)}</p>`;
  }

  async function updateAction(command) {
    if (updateBusy) return;
    updateConfirming = false;
    updateBusy = true;
    const shownPhase = { check_update: 'checking', download_update: 'downloading', install_update: 'installing' }[command];
    updateState = { ...updateState, phase: shownPhase, error: undefined };
    render();
    try {
      const reply = await ipc(command);
      if (reply) updateState = reply;
    } catch (e) {
      updateState = { ...updateState, phase: 'failed', error: errorText(e) };
    } finally {
      updateBusy = false;
      if (page === 'about') render();
    }
  }

  function bindAbout() {
    action('#update-check', () => updateAction('check_update'));
    action('#update-download', () => updateAction('download_update'));
    action('#update-install', () => {
      if (updateState.phase !== 'ready' || updateBusy) return;
      updateConfirming = true;
      render();
      const b = document.getElementById('update-not-now');
      if (b) b.focus();
    });
    action('#update-not-now', () => {
      updateConfirming = false;
      render();
      const b = document.getElementById('update-install');
      if (b) b.focus();
    });
    action('#update-confirm', () => {
      if (!updateConfirming || updateState.phase !== 'ready') return;
      return updateAction('install_update');
    });
  }

  // ---- self-test sequence -------------------------------------------------
  const frames = (n) => new Promise((resolve) => {
    let left = n;
    const timer = setTimeout(resolve, 800);
    const step = () => {
      left -= 1;
      if (left <= 0) {
        clearTimeout(timer);
        resolve();
      } else {
        requestAnimationFrame(step);
      }
    };
    requestAnimationFrame(step);
  });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function waitFor(predicate) {
    for (let i = 0; i < 40; i += 1) {
      if (predicate()) return true;
      await sleep(50);
    }
    return predicate();
  }

  async function nativeRegressionCheck() {
    const checks = [];
    let failure = null;
    const remembered = { ...shortcuts() };
    const stage = (value) => report(JSON.stringify(value));
    const record = (name, passed) => {
      checks.push({ name, passed: !!passed });
      stage({ kind: 'native-progress', name, passed: !!passed });
      if (!passed) throw new Error(`Error: ${name}`);
    };
    const expectRefusal = async (command, args) => {
      try {
        await ipc(command, args);
      } catch (e) {
        return errorText(e).includes('isolated tests');
      }
      return false;
    };
    try {
      report('native-start');
      if (data.corrections) {
        const probe = await ipc('probe_corrections');
        stage({ kind: 'probe_corrections', ...(probe || {}) });
        for (const c of (probe && probe.checks) || []) record(c.name, c.passed);
      }
      record('repair_permission_blocked_in_isolated_tests', await expectRefusal('repair_permission', { kind: 'input_monitoring' }));
      record('restart_for_permissions_blocked_in_isolated_tests', await expectRefusal('restart_for_permissions'));
      const perms = data.permissions || {};
      const expected = perms.expected_bundle || 'app.zenmar.windows';
      record('permission_identity_matches_build', perms.bundle === expected);
      record('permission_status_is_explicit', ['granted', 'denied', 'restricted', 'not_determined', 'unknown'].includes(perms.microphone));
      page = 'models';
      render();
      await frames(2);
      const area = document.querySelector('.scroll');
      record('wkwebview_bounded_scroller', area.clientHeight > 0 && area.clientHeight < window.innerHeight && area.scrollHeight > area.clientHeight);
      area.scrollTop = area.scrollHeight;
      record('wkwebview_bottom_reachable', area.scrollTop > 0 && Math.abs(area.scrollTop + area.clientHeight - area.scrollHeight) <= 2);
      record('wkwebview_toolbar_fixed', document.querySelector('.toolbar').getBoundingClientRect().top === 0);
      page = 'settings';
      shortcutEditing = 'record';
      shortcutDraft = '';
      captureText = '';
      render();
      for (const chord of ['Fn', 'Fn+Space', 'Super+KeyC', 'Shift+Super+Slash', 'Super+ArrowLeft']) {
        document.getElementById('shortcut-input').value = '';
        document.getElementById('shortcut-capture').click();
        const armed = await waitFor(() => (document.getElementById('capture-status') || {}).textContent === t('captureReady'));
        record(`local_capture_armed_${chord}`, armed && captureArmed);
        await ipc('probe_capture', { chord });
        const taken = await waitFor(() => document.getElementById('shortcut-input').value === chord);
        record(`native_window_capture_${chord}`, taken && !captureArmed);
      }
      stopCapture();
      shortcutEditing = null;
      render();
      const displays = await ipc('probe_voicebar');
      record('voicebar_inside_each_connected_display', Array.isArray(displays) && displays.length > 0
        && displays.every((d) => d.contained === true && d.screen_matches === true && d.size_matches === true && d.position_restored !== false));
      stage({ kind: 'voicebar-display-checks', displays });
      // A platform without the function key refuses this save; what was
      // stored and activated is judged after the later Fn save.
      await saveShortcutSet({ record: 'Fn', translate: 'Fn+Space', cancel: 'Escape' }).catch(() => null);
      if (permission('accessibility') === 'granted') {
        for (const command of ['probe_selection', 'probe_input_feedback', 'probe_composer', 'probe_overlay', 'probe_locked_target']) {
          const answer = await ipc(command);
          stage({ kind: command, ...(answer || {}) });
          for (const c of (answer && answer.checks) || []) record(c.name, c.passed);
        }
      } else {
        stage({ kind: 'skipped-native-checks', reason: 'Accessibility not granted for public bundle', checks: ['probe_selection', 'probe_input_feedback', 'probe_composer'] });
      }
      const f19 = { record: 'Control+Alt+Shift+F19', translate: 'Control+Alt+Shift+F20', cancel: 'Escape' };
      await saveShortcutSet(f19);
      await refresh();
      record('native_settings_saved', shortcuts().record === f19.record && shortcuts().translate === f19.translate);
      const status = await ipc('shortcut_status');
      const registered = Array.isArray(status && status.registered) ? status.registered.length : Number(status && status.registered);
      record('native_keys_registered', String(status.record).toLowerCase().includes('f19') && String(status.translate).toLowerCase().includes('f20') && registered === 2);
      let rejected = false;
      try {
        await saveShortcutSet({ ...f19, translate: f19.record });
      } catch (e) {
        rejected = true;
      }
      record('native_duplicate_rejected', rejected);
      await refresh();
      record('rejected_change_preserves_saved_settings', shortcuts().translate === f19.translate);
      let fnReply = null;
      try {
        fnReply = await saveShortcutSet({ record: 'Fn', translate: 'Fn+Space', cancel: 'Escape' });
      } catch (e) {
        fnReply = null;
      }
      await refresh();
      const fnStatus = await ipc('shortcut_status');
      const active = !!(fnReply && fnReply.active);
      // Active: the keys are ready. Saved only: stored, not ready. Refused
      // (no function key on this platform): nothing stored, not ready.
      let honest;
      if (active) honest = fnStatus.native_ready === true && fnStatus.record === 'Fn' && fnStatus.translate === 'Fn+Space';
      else if (fnReply) honest = !!fnReply.saved && fnStatus.native_ready !== true && shortcuts().record === 'Fn';
      else honest = fnStatus.native_ready !== true && shortcuts().record === f19.record && shortcuts().translate === f19.translate;
      record('fn_saved_and_activation_is_honest', honest);
      stage({ kind: 'fn-native-capability', available: active, permissionRequired: !active });
    } catch (e) {
      failure = errorText(e);
    }
    try {
      await saveShortcutSet(remembered);
      await refresh();
      const now = shortcuts();
      const restored = Object.keys(remembered).every((k) => now[k] === remembered[k]);
      checks.push({ name: 'original_shortcuts_restored', passed: restored });
      stage({ kind: 'native-progress', name: 'original_shortcuts_restored', passed: restored });
      if (!restored && !failure) failure = 'Error: original_shortcuts_restored';
    } catch (e) {
      failure = `${failure || ''} restore: ${errorText(e)}`;
    }
    page = 'home';
    render();
    stage({ kind: 'native-checks', checks, error: failure });
  }

  // ---- global handlers and start-up ------------------------------------------
  const editable = (el) => el && el.closest && el.closest('input, textarea, [contenteditable="true"], [contenteditable=""]');
  document.addEventListener('contextmenu', (ev) => { if (!editable(ev.target)) ev.preventDefault(); });
  document.addEventListener('dragstart', (ev) => {
    if (!(ev.target && ev.target.closest && ev.target.closest('input, textarea, .output, .original'))) ev.preventDefault();
  });
  document.addEventListener('mousedown', (ev) => {
    if (!barMode || ev.button !== 0) return;
    if (!(ev.target && ev.target.closest && ev.target.closest('[data-bar-drag]'))) return;
    ev.preventDefault();
    ipc('drag_voicebar').catch(() => {});
  });
  document.addEventListener('keydown', onCaptureKey, true);
  window.addEventListener('resize', () => { if (barMode) fitWindowsBar(); });
  document.addEventListener('visibilitychange', resumeTicks);
  if (!barMode) {
    window.addEventListener('focus', () => {
      refreshPermissions();
      refreshStartup();
    });
    window.addEventListener('blur', () => { if (captureArmed) stopCapture(); });
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && liveStale) updateLive();
      catchUp();
      syncSettingsRefresh();
    });
  }

  async function init() {
    report('init-start');
    // Draw the initial record at once, so the window is never blank while
    // the bootstrap record is on its way.
    render();
    try {
      await refresh();
      report('bootstrap-done');
      if (native) snap = await ipc('snapshot');
    } catch (e) {
      toast(errorText(e));
    }
    render();
    if (native) {
      await api.listen('shortcut-captured', (ev) => acceptChord(String(ev && ev.payload)));
      await api.listen('shortcut-capture-progress', (ev) => {
        if (captureArmed) captureStatus(`${displayChord(String(ev && ev.payload))} · ${t('captureNextKey')}`);
      });
      // A refusal here (only in the self-test modes) ends the start-up: no
      // session events and no polling.
      const ready = await ipc('report_ui_ready');
      if (ready === true && !barMode) {
        selfTestRunning = true;
        try {
          await nativeRegressionCheck();
        } finally {
          selfTestRunning = false;
        }
      }
      await api.listen('result-ready', sessionEvent);
      await api.listen('session-updated', sessionEvent);
    } else {
      toast(t('browser'));
    }
    tick();
  }

  // A refused readiness (only in the self-test modes) ends the start-up; it
  // is reported like any other start-up failure.
  init().catch((e) => report(`initial-promise:${errorText(e)}`));
})();
